// Replays every saved input (the end-to-end queries, the examples, the
// inputs the fuzzer once broke and the corpus of its long runs) through the
// fuzz target's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fuzz/check_query.h"

namespace natjoin::testing {
namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, SavedInputsPassTheChecks) {
  std::istringstream dirs(NATJOIN_CORPUS_DIRS);
  std::string dir;
  int replayed = 0;
  while (std::getline(dirs, dir, ':')) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      // End-to-end cases keep their query as "query"; the others are inputs.
      if (entry.path().parent_path().parent_path().filename() == "cases" && name != "query")
        continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      SCOPED_TRACE(entry.path().string());
      EXPECT_NO_THROW(check_query(bytes));
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 50);
}

}  // namespace
}  // namespace natjoin::testing
