// The streamed fold against the nested loop, the judge of every join: the
// same rows in the same order, and the same counts at every step, whatever
// the batch a runner hands its rows on in (a batch of one row puts a batch
// edge inside every group of matches at every step).
#include "join/joiner.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "join/fold_plan.h"
#include "join/fold_warnings.h"
#include "load_blocks.h"
#include "nested_loop_join.h"
#include "output/text_sink.h"
#include "output/write_table.h"
#include "random_blocks.h"
#include "streamed_fold.h"
#include "sys/error.h"
#include "table_text.h"
#include "text/lines.h"
#include "text/read_table.h"

namespace natjoin {
namespace {

// A fixed hash key, so that a failure repeats.
const join_context context{key_hasher(3, 4), memory_budget(memory_limits{})};

using testing::load;

struct outcome {
  std::string text;  // the header, then every row
  std::vector<std::uint64_t> rows;
};

// A fold that fails on a type clash comes out as its message alone.
outcome streamed(const fold_plan& plan, std::size_t batch_rows) {
  joiner pipeline(plan, context);
  if (pipeline.meeting()) return {pipeline.meeting()->message, {}};
  std::ostringstream out;
  {
    text_sink sink(out, 4096);
    joiner::runner runner(pipeline, batch_rows);
    const table_writer rows(runner.joined(),
                            [&plan](std::size_t p) { return plan.columns[p].first; });
    rows.write_header(sink);
    // In two runs, as two pieces would go.
    const std::size_t half = pipeline.first_rows() / 2;
    const auto take = [&](std::size_t count) { rows.write_rows(sink, 0, count); };
    runner.run(0, half, take);
    runner.run(half, pipeline.first_rows(), take);
    sink.flush();
  }
  std::vector<std::uint64_t> rows = pipeline.rows();
  rows.resize(plan.steps.size());  // the steps past an operand without rows give none
  return {out.str(), rows};
}

outcome nested(const tables& registry, const std::vector<std::string>& names) {
  try {
    testing::nested_fold model = testing::nested_loop_fold(registry, names);
    return {testing::text_of(model.joined), std::move(model.rows)};
  } catch (const error& e) {
    return {e.what(), {}};
  }
}

TEST(Joiner, GivesTheRowsAndCountsOfTheNestedLoop) {
  std::mt19937 random(11);
  int streamed_folds = 0;
  int clashes = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t count = 2 + random() % 3;
    std::vector<std::string> names;
    std::string blocks;
    for (std::size_t k = 0; k < count; ++k) {
      // Now and then a name again, or one no block defines.
      const auto pick = random() % 8;
      names.push_back(pick == 0 && k > 0 ? names[0]
                      : pick == 1        ? "missing"
                                         : "t" + std::to_string(k));
      if (names.back() == "t" + std::to_string(k))
        blocks += testing::random_block(random, names.back(), 12);
    }
    tables registry;
    load(blocks, registry);
    const std::optional<fold_plan> plan = plan_fold(registry, join_line{names, {}});
    ASSERT_TRUE(plan);
    ++streamed_folds;
    clashes += plan->clash ? 1 : 0;
    SCOPED_TRACE(blocks);
    const outcome want = nested(registry, names);
    for (const std::size_t batch : {1, 2, 3, 5, 64}) {
      SCOPED_TRACE(batch);
      const outcome got = streamed(*plan, batch);
      ASSERT_EQ(got.text, want.text);
      ASSERT_EQ(got.rows, want.rows);
    }
  }
  EXPECT_GT(streamed_folds, 200);
  EXPECT_GT(clashes, 50);
}

// Checks that the fold of `names` over `blocks` gives some rows, and the
// rows and counts of the nested loop through batches of 1 to 64 rows.
void expect_the_nested_loop_in_any_batch(const std::string& blocks,
                                         const std::vector<std::string>& names) {
  tables registry;
  load(blocks, registry);
  const fold_plan plan = plan_fold(registry, join_line{names, {}});
  const outcome want = nested(registry, names);
  ASSERT_GT(want.rows.back(), 0U);
  for (const std::size_t batch : {1, 2, 7, 64}) {
    SCOPED_TRACE(batch);
    const outcome got = streamed(plan, batch);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.rows, want.rows);
  }
}

// A left row with more matches than a batch holds, at every step: 4 x 5 x 6
// rows on one key, through batches of 7 rows.
TEST(Joiner, MatchesPastABatchGoOnInTheNext) {
  std::string blocks = "a(k int, x int)\n";
  for (int i = 0; i < 4; ++i) blocks += "1, " + std::to_string(i) + "\n";
  blocks += "\nb(k int, y int)\n";
  for (int i = 0; i < 5; ++i) blocks += "1, " + std::to_string(i) + "\n";
  blocks += "\nc(k int, z int)\n";
  for (int i = 0; i < 6; ++i) blocks += "1, " + std::to_string(i) + "\n";
  tables registry;
  load(blocks, registry);
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::optional<fold_plan> plan = plan_fold(registry, join_line{names, {}});
  ASSERT_TRUE(plan);
  const outcome got = streamed(*plan, 7);
  EXPECT_EQ(got.text, nested(registry, names).text);
  EXPECT_EQ(got.rows, (std::vector<std::uint64_t>{20, 120}));
}

// A table that shares a column with every table before it finds each one's
// rows by a walk up the levels; a column that several steps share is
// carried down to them. Both, with matches of several rows at each step,
// through batches that cut them.
TEST(Joiner, RowsFoundFarUpAreThoseOfTheNestedLoop) {
  std::string blocks;
  std::vector<std::string> names;
  for (int k = 0; k < 6; ++k) {
    // Every table has `s`, which each step joins on, and a column of its own.
    blocks += "t" + std::to_string(k) + "(c" + std::to_string(k) + " int, s int)\n";
    for (int r = 0; r < 4; ++r) {
      blocks += std::to_string(r % 2) + ", " + std::to_string(r / 2) + "\n";
    }
    blocks += "\n";
    names.push_back("t" + std::to_string(k));
  }
  blocks += "late(c0 int, c1 int, c2 int, c3 int, c4 int, c5 int, s int)\n";
  for (int r = 0; r < 4; ++r) blocks += "1, 1, 1, 1, 1, 1, " + std::to_string(r % 2) + "\n";
  names.push_back("late");
  expect_the_nested_loop_in_any_batch(blocks, names);
}

// Two late tables that each share every column of all the tables before
// them: each finds the earlier rows by one walk up the levels, or by what
// the walk before it brought down, with rows of several matches at each
// step, through batches that cut them.
TEST(Joiner, LateTablesSharingEveryEarlierColumnGiveTheRowsOfTheNestedLoop) {
  std::string blocks;
  std::vector<std::string> names;
  std::string every;
  std::string ones;
  for (int k = 0; k < 6; ++k) {
    blocks += "t" + std::to_string(k) + "(c" + std::to_string(k) + " int, x" + std::to_string(k) +
              " int)\n1, 1\n1, 2\n2, 3\n\n";
    names.push_back("t" + std::to_string(k));
    every += (k > 0 ? ", c" : "c") + std::to_string(k) + " int";
    ones += k > 0 ? ", 1" : "1";
  }
  for (const char* late : {"late", "later"}) {
    blocks += std::string(late) + "(" + every + ", y int)\n" + ones + ", 1\n" + ones + ", 2\n\n";
    names.push_back(late);
  }
  expect_the_nested_loop_in_any_batch(blocks, names);
}

// The pair a type clash fails on is the first the nested loop would meet:
// the first row of the join so far, in its order, that agrees with a right
// row on the columns before the clash, and that right row's first; found
// past a batch edge, whatever the processors.
TEST(Joiner, ClashFailsOnTheFirstPairThatReachesIt) {
  std::string blocks = "a(k int, m int)\n";
  for (int i = 0; i < 9000; ++i) blocks += std::to_string(i) + ", 1\n";
  blocks += "\nb(k int, m char(1))\n5000, 'y'\n4500, 'z'\n4500, 'w'\n";
  blocks += "\nc(z int)\n1\n2\n\nd(k int, m char(1))\n9001, 'x'\n";
  tables registry;
  load(blocks, registry);
  const struct {
    std::vector<std::string> names;
    bool reached;
    std::uint64_t left_row;
    row_id right_row;
  } cases[] = {
      {{"a", "b"}, true, 4500, 1},
      {{"c", "a", "b"}, true, 4500, 1},  // the join so far: c's first row with each of a's
      {{"a", "d"}, false, 0, 0},         // no k meets: no rows
      {{"a", "d", "b"}, false, 0, 0},    // the join so far is empty from there on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    const std::optional<fold_plan> plan = plan_fold(registry, join_line{c.names, {}});
    ASSERT_TRUE(plan && plan->clash);
    for (const std::size_t threads : {1, 2, 15}) {
      const join_context on{key_hasher(3, 4), memory_budget(memory_limits{}), threads};
      const joiner pipeline(*plan, on);
      ASSERT_EQ(pipeline.meeting().has_value(), c.reached);
      if (!c.reached) {
        const std::string text = streamed(*plan, 64).text;
        EXPECT_EQ(text.find('\n') + 1, text.size());  // the header alone
        continue;
      }
      EXPECT_EQ(pipeline.meeting()->left_row, c.left_row);
      EXPECT_EQ(pipeline.meeting()->right_row, c.right_row);
      EXPECT_STREQ(pipeline.meeting()->message, msg::chars_type_error);
      // A row of the first table is shown with its line; one of the join so
      // far is counted.
      EXPECT_EQ(pipeline.meeting()->left_block != nullptr, c.names.size() == 2);
    }
  }
}

// "result" first or second names its block; from the third name on, the
// join so far, however often the line names it.
TEST(Joiner, ResultFromTheThirdNameOnIsTheJoinSoFar) {
  tables registry;
  load("a(k int)\n1\n2\n\nc(j int)\n2\n3\n\nresult(k int, r int)\n1, 7\n", registry);
  const std::vector<std::string> lines[] = {
      {"a", "c", "result"},
      {"result", "a"},
      {"a", "result"},
      {"a", "c", "result", "result"},
      {"a", "result", "result", "c"},
      {"result", "c", "result"},
  };
  for (const std::vector<std::string>& names : lines) {
    SCOPED_TRACE(::testing::PrintToString(names));
    EXPECT_EQ(testing::streamed_fold(registry, names, context).text,
              testing::text_of(testing::nested_loop_fold(registry, names).joined));
  }
}

// Row counts are 64 bits wide from the first step on: a count past 2^32 is
// told as it is.
TEST(FoldWarnings, CountsPastTwoToTheThirtyTwoAreTold) {
  tables registry;
  load("a(x int)\n1\n\nb(y int)\n1\n2\n3\n", registry);
  const std::vector<std::string> names = {"a", "b"};
  const std::optional<fold_plan> plan = plan_fold(registry, join_line{names, {}});
  ASSERT_TRUE(plan);
  const std::uint64_t left = (std::uint64_t{1} << 32) + 1;
  warnings warned;
  add_warnings(*plan, join_line{names, {}}, {left}, {3 * left}, warned);
  ASSERT_EQ(warned.shown().size(), 1U);
  EXPECT_EQ(warned.shown().front().where.text,
            "'a' and 'b' share no column: every pair of rows is joined, 12884901891 rows");
}

}  // namespace
}  // namespace natjoin
