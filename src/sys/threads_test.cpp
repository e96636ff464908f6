#include "sys/threads.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace natjoin {
namespace {

// The ranges of run_ranges cover their span once, in order and without a
// gap, whatever the span and the count of parts, an empty range included.
TEST(Threads, RangesCoverTheirSpanOnceInOrder) {
  for (const auto [from, to, parts] :
       {std::array<std::size_t, 3>{0, 10, 3}, {5, 5, 2}, {7, 8, 4}, {3, 1000003, 15}}) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(to) + " in " + std::to_string(parts));
    std::vector<std::pair<std::size_t, std::size_t>> ranges(parts);
    run_ranges(from, to, parts, [&](std::size_t k, std::size_t first, std::size_t last) {
      ranges[k] = {first, last};
    });
    std::size_t at = from;
    for (const auto& [first, last] : ranges) {
      EXPECT_EQ(first, at);
      EXPECT_LE(first, last);
      at = last;
    }
    EXPECT_EQ(at, to);
  }
}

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

// Work is shared by as many processors as it keeps busy: one part at
// least, no more parts than processors, none smaller than the least a part
// is worth, and every processor busy once the work is large enough.
TEST(Threads, PartsForTheWorkAndTheProcessors) {
  for (const std::size_t threads : {1, 2, 15}) {
    for (const std::size_t least : {0, 1, 10, 4096}) {
      for (const std::size_t size : {0, 1, 9, 10, 35, 1000, 1 << 20}) {
        SCOPED_TRACE(::testing::Message()
                     << size << " units, " << least << " least, " << threads << " threads");
        const std::size_t parts = parts_for(size, least, threads);
        EXPECT_GE(parts, 1U);
        EXPECT_LE(parts, threads);
        if (parts > 1) {
          EXPECT_GE(size / parts, least);
        }
        if (size >= std::max<std::size_t>(least, 1) * threads) {
          EXPECT_EQ(parts, threads);
        }
      }
    }
  }
}

}  // namespace
}  // namespace natjoin
