/*
 * Checks the budget arithmetic on hand-made limits and use figures, then on the real machine, and
 * last the cap on a table's row count. The first two tests depend on nothing but their own
 * numbers; the third can ask only for bounds that hold wherever it runs.
 */
#include "sys/memory_budget.h"

#include <gtest/gtest.h>

#include <new>

#include "model/table.h"

namespace natjoin {
namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(MemoryBudget, TheLeastLimitHolds) {
  const struct {
    memory_limits limits;
    std::uint64_t virtual_limit;
    std::uint64_t resident_limit;
  } cases[] = {
      {{}, no_limit, no_limit},
      // 85 % of the machine's memory.
      {{no_limit, no_limit, no_limit, 20 * gib}, no_limit, 17 * gib},
      // A control group below that share decides.
      {{no_limit, no_limit, 2 * gib, 20 * gib}, no_limit, 2 * gib},
      {{no_limit, no_limit, 19 * gib, 20 * gib}, no_limit, 17 * gib},
      // The address space and data limits bound the virtual size.
      {{3 * gib, 5 * gib, no_limit, 20 * gib}, 3 * gib, 17 * gib},
      {{5 * gib, 1 * gib, no_limit, 20 * gib}, 1 * gib, 17 * gib},
  };
  for (const auto& c : cases) {
    const memory_budget budget(c.limits);
    EXPECT_EQ(budget.virtual_limit(), c.virtual_limit);
    EXPECT_EQ(budget.resident_limit(), c.resident_limit);
  }
}

TEST(MemoryBudget, AnAllocationFitsBesideWhatIsInUse) {
  const memory_budget budget({4 * gib, no_limit, 2 * gib, no_limit});
  EXPECT_TRUE(budget.fits(gib, {1 * gib, gib / 2}));
  // One byte over: 3 GiB + 1 in use and 1 GiB more pass the 4 GiB limit, though the resident size
  // would still fit.
  EXPECT_FALSE(budget.fits(gib, {3 * gib + 1, gib / 2}));  // address space
  EXPECT_FALSE(budget.fits(gib, {1 * gib, gib + 1}));      // resident
  EXPECT_FALSE(budget.fits(1, {5 * gib, 0}));              // already past it
  EXPECT_FALSE(budget.fits(no_limit, {0, 0}));
  // Without limits even sums that would overflow 64 bits must fit.
  EXPECT_TRUE(memory_budget(memory_limits{}).fits(no_limit, {no_limit, no_limit}));
}

TEST(MemoryBudget, ThisProcessHasOne) {
  const memory_budget budget = memory_budget::from_system();
  EXPECT_GT(budget.resident_limit(), std::uint64_t{1} << 20);
  EXPECT_NO_THROW(budget.require(1));
  // This also shows that a finite limit was found, since a budget without one accepts no_limit.
  EXPECT_THROW(budget.require(no_limit), std::bad_alloc);
}

TEST(RowLimit, TablesPastMaxRowsAreRefused) {
  EXPECT_NO_THROW(check_row_count(0));
  EXPECT_NO_THROW(check_row_count(max_rows));
  EXPECT_THROW(check_row_count(max_rows + 1), std::bad_alloc);
  // The low 32 bits of this count are zero, so a count cut to 32 bits would pass as 0.
  EXPECT_THROW(check_row_count(std::uint64_t{1} << 40), std::bad_alloc);
}

}  // namespace
}  // namespace natjoin
