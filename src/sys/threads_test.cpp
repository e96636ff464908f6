#include "sys/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace natjoin {
namespace {

// Every part runs once, whatever the count; the first failure in part order
// is the one rethrown, once every part is done.
TEST(Threads, PartsRunOnceAndTheFirstFailureInOrderIsRethrown) {
  for (const std::size_t count : {0, 1, 2, 15, 40}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    run_parts(count, [&](std::size_t k) { ++runs[k]; });
    for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  }
  std::atomic<int> done = 0;
  try {
    run_parts(8, [&](std::size_t k) {
      ++done;
      if (k == 5 || k == 3) throw std::runtime_error("part " + std::to_string(k));
    });
    ADD_FAILURE() << "no failure rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 3");
  }
  EXPECT_EQ(done.load(), 8);
}

TEST(Threads, PartsForTheWorkAndTheProcessors) {
  EXPECT_EQ(parts_for(0, 10, 15), 1U);
  EXPECT_EQ(parts_for(35, 10, 15), 3U);
  EXPECT_EQ(parts_for(1000, 10, 15), 15U);
  EXPECT_EQ(parts_for(1000, 10, 1), 1U);
  EXPECT_EQ(parts_for(1000, 0, 4), 4U);
}

}  // namespace
}  // namespace natjoin
