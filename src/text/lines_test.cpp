#include "text/lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "text/line_count.h"
#include "text/read_table.h"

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

// The count of a block's row lines, line by line, as the reader takes them.
stretch count_line_by_line(std::string_view text, bool stopped) {
  stretch found;
  found.end = text.data();
  line_reader lines(text);
  std::string_view line;
  while (lines.read(line)) {
    if (is_separator_line(line)) {
      found.ends_block = true;
      break;
    }
    if (found.lines % stretch::mark_every == 0) {
      if (stopped) break;
      found.marks.push_back({found.lines, line.data()});
    }
    ++found.lines;
    found.bytes += line.size() + 1;
    // A carriage return the reader drops counts in the line's length.
    const std::size_t length =
        std::min(text.find('\n', static_cast<std::size_t>(line.data() - text.data())),
                 text.size()) -
        static_cast<std::size_t>(line.data() - text.data());
    found.line_bits = std::max(found.line_bits, static_cast<int>(std::bit_width(length)));
    found.end = lines.rest().data();
  }
  return found;
}

// A line that ends the block (empty, of spaces, of a carriage return) with
// its line feed at every offset of the 64-byte blocks counting reads at
// once, after row lines, some of them ending in a space.
TEST(Lines, BlockEndsCountedAtEveryOffset) {
  for (const char* const blank : {"", "  ", "\r", " \r"}) {
    for (std::size_t pad = 0; pad < 140; ++pad) {
      for (const char* const tail : {"", " "}) {
        SCOPED_TRACE(std::to_string(pad + 1) + " bytes before, \"" + blank + "\"" + tail);
        const std::string text = std::string("1") + tail + "\n" + std::string(pad + 1, '2') + tail +
                                 "\n" + blank + "\n" + std::string(200, '3') + "\n";
        const stretch got = count_stretch(text);
        EXPECT_TRUE(got.ends_block);
        EXPECT_EQ(got.lines, 2U);
        EXPECT_EQ(got.bytes, pad + 4 + 2 * std::string_view(tail).size());
      }
    }
  }
}

// The longest line's bits, for a line of every length up to 70 among lines
// of every shorter one, at every offset of the 64-byte blocks counting reads
// at once.
TEST(Lines, LongestLineCountedAtEveryLengthAndOffset) {
  for (std::size_t common = 1; common < 70; common += 3) {
    for (std::size_t longest = common; longest < 71; ++longest) {
      for (std::size_t at = 0; at < 64; at += 7) {
        std::string text = std::string(at + 1, '1') + "\n";
        for (int k = 0; k < 40; ++k) text += std::string(common, '2') + "\n";
        text += std::string(longest, '3') + "\n";
        for (int k = 0; k < 40; ++k) text += std::string(common, '4') + "\n";
        const auto want = static_cast<int>(std::bit_width(std::max(at + 1, longest)));
        EXPECT_EQ(count_stretch(text).line_bits, want) << common << " " << longest << " " << at;
      }
    }
  }
}

// Random texts of row lines, and of lines that end a block or look as if
// they might (spaces, carriage returns and line feeds next to each other,
// lines longer than 64 bytes), some long enough for several marks, counted
// as the reader counts them line by line, from any offset.
TEST(Lines, CountedAsTheReaderTakesThem) {
  std::mt19937 rng(20261215);
  const char* const pieces[] = {
      "12, 'ab'", "7",  " ",    "\r",
      "'x y'",    "  ", "\r\r", "123456789012345678901234567890123456789012345678901234567890"};
  for (int round = 0; round < 400; ++round) {
    const int lines = round % 10 == 0 ? 40000 : static_cast<int>(rng() % 300);
    // The odds of a line that ends the block (none in a third of the texts).
    const unsigned blank_odds = round % 3 == 0 ? 20 : round % 3 == 1 ? 5000 : 0;
    std::string text;
    for (int k = 0; k < lines; ++k) {
      if (blank_odds != 0 && rng() % blank_odds == 0) {
        text += std::string(rng() % 3, ' ') + (rng() % 2 == 0 ? "\r" : "");
      } else {
        text += std::to_string(k);
        for (unsigned n = rng() % 4; n > 0; --n) text += pieces[rng() % std::size(pieces)];
      }
      text += '\n';
    }
    if (rng() % 2 == 0)
      text += pieces[rng() % std::size(pieces)];  // a last line without a line feed
    const std::string_view all(text);
    const std::string_view from = all.substr(std::min<std::size_t>(all.size(), rng() % 70));
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE("round " + std::to_string(round) + (stopped ? ", stopped" : ""));
      const std::atomic<bool> stop = stopped;
      const stretch want = count_line_by_line(from, stopped);
      const stretch got = count_stretch(from, true, &stop);
      EXPECT_EQ(got.line_bits, want.line_bits);
      EXPECT_GE(count_stretch(from, false, &stop).line_bits, want.line_bits);
      EXPECT_EQ(got.lines, want.lines);
      EXPECT_EQ(got.bytes, want.bytes);
      EXPECT_EQ(got.end, want.end);
      EXPECT_EQ(got.ends_block, want.ends_block);
      ASSERT_EQ(got.marks.size(), want.marks.size());
      for (std::size_t m = 0; m < want.marks.size(); ++m) {
        EXPECT_EQ(got.marks[m].line, want.marks[m].line);
        EXPECT_EQ(got.marks[m].at, want.marks[m].at);
      }
    }
  }
}

}  // namespace
}  // namespace natjoin
