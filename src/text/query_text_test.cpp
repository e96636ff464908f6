// Reading the query file: the text is the file's bytes, however it is read.

#include "text/query_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace natjoin {
namespace {

namespace fs = std::filesystem;

// Files around the sizes from which threads read parts of it, and smaller
// ones, of random bytes (NUL bytes and line feeds among them).
TEST(QueryText, TextIsTheFileOnAnyNumberOfThreads) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-read-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937 rng(20261215);
  constexpr std::size_t mib = std::size_t{1} << 20;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 8 * mib - 1, 8 * mib,
                                 8 * mib + 12345, 13 * mib + 7, 16 * mib, 41 * mib + 3}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const fs::path path = dir / ("q" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0604);
    for (const std::size_t threads : {1, 2, 3, 15}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      const query_text text(path.c_str(), threads);
      EXPECT_EQ(text.error(), 0);
      EXPECT_EQ(text.permissions(), 0604U);
      EXPECT_TRUE(text.text() == bytes);  // not EXPECT_EQ: no 13 MB message
    }
  }
  const query_text missing((dir / "none").c_str(), 2);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_TRUE(missing.text().empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace natjoin
