#include "text/lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace natjoin {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  line_reader lines(text);
  std::vector<std::string> out;
  std::string_view line;
  while (lines.read(line)) out.emplace_back(line);
  return out;
}

TEST(Lines, EndsAndCarriageReturns) {
  using v = std::vector<std::string>;
  EXPECT_EQ(lines_of(""), v{});
  EXPECT_EQ(lines_of("\n"), v{""});
  EXPECT_EQ(lines_of("a"), v{"a"});
  EXPECT_EQ(lines_of("a\n\nb\n"), (v{"a", "", "b"}));
  EXPECT_EQ(lines_of("a\r\nb\r\r\n\r"), (v{"a", "b\r", ""}));
}

// Line feeds at every offset around the 64-byte blocks the reader scans,
// checked against a plain split.
TEST(Lines, AgreeWithAPlainSplitAtEveryOffset) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(static_cast<std::size_t>(rng() % 300), 'x');
    for (char& c : text) {
      if (rng() % (1 + round % 70) == 0) c = '\n';
    }
    std::vector<std::string> want;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t feed = text.find('\n', start);
      const std::size_t stop = feed == std::string::npos ? text.size() : feed;
      want.push_back(text.substr(start, stop - start));
      start = feed == std::string::npos ? text.size() : feed + 1;
    }
    ASSERT_EQ(lines_of(text), want) << text;
  }
}

}  // namespace
}  // namespace natjoin
