// The fold's rows against the nested loop: common columns, the type clash,
// the row limit, threads and random tables.
#include "join/fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "join/hash_index.h"
#include "join/key_columns.h"
#include "load_blocks.h"
#include "nested_loop_join.h"
#include "random_blocks.h"
#include "streamed_fold.h"
#include "sys/error.h"
#include "table_text.h"

namespace natjoin {
namespace {

using testing::load;
using testing::streamed_fold;
using testing::text_of;

// A fixed hash key, so that a failure repeats.
const join_context context{key_hasher(1, 2), memory_budget(memory_limits{})};

// The text of join(names...) over `blocks`, or the error message.
std::string joined(const std::string& blocks, const std::vector<std::string>& names) {
  return testing::joined_text(blocks, names, context);
}

TEST(Fold, MatchesOnCommonColumns) {
  const std::string blocks =
      "emp(name char(10), id int, dept int)\n'ann', 1, 10\n'bob', 2, 20\n'cy', 3, 10\n\n"
      "dept(dept int, city char(12))\n10, 'oslo'\n20, 'rome'\n10, 'kyiv'\n\n"
      "empty(dept int, x int)\n\n"
      "one(n int)\n7\n\n"
      "two(m int)\n1\n2\n\n"
      "dup(a int, b int)\n1, 1\n1, 1\n2, 3\n\n"
      "w(dept int, title char(4))\n\n"
      "s(dept char(4), x int)\n'a', 1\n";
  const struct {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      // Left names in name order, then right-only names; left row order, then right.
      {{"emp", "dept"},
       "(dept int, id int, name char(10), city char(12))\n"
       "10,1,'ann','oslo'\n10,1,'ann','kyiv'\n20,2,'bob','rome'\n10,3,'cy','oslo'\n10,3,'cy','kyiv'"
       "\n"},
      {{"dept", "emp"},
       "(city char(12), dept int, id int, name char(10))\n"
       "'oslo',10,1,'ann'\n'oslo',10,3,'cy'\n'rome',20,2,'bob'\n'kyiv',10,1,'ann'\n'kyiv',10,3,'cy'"
       "\n"},
      // No common column: every pair, left row by left row.
      {{"one", "two"}, "(n int, m int)\n7,1\n7,2\n"},
      {{"two", "one"}, "(m int, n int)\n1,7\n2,7\n"},
      // An operand without rows, or never loaded.
      {{"emp", "empty"}, "(dept int, id int, name char(10), x int)\n"},
      {{"nowhere", "one"}, "(n int)\n"},
      {{"one", "nowhere"}, "(n int)\n"},
      {{"nowhere", "elsewhere"}, "()\n"},
      // A self-join keeps distinct rows once and squares repeated ones.
      {{"dup", "dup"}, "(a int, b int)\n1,1\n1,1\n1,1\n1,1\n2,3\n"},
      // The fold: the second step matches on what the first result shares.
      {{"emp", "dept", "one"},
       "(city char(12), dept int, id int, name char(10), n int)\n"
       "'oslo',10,1,'ann',7\n'kyiv',10,1,'ann',7\n'rome',20,2,'bob',7\n"
       "'oslo',10,3,'cy',7\n'kyiv',10,3,'cy',7\n"},
      {{"one", "two", "result"}, "(m int, n int)\n1,7\n2,7\n"},
      {{"one"}, "(n int)\n7\n"},
      // Mixed types of a common column: an error once a pair reaches it.
      {{"emp", "s"}, "chars: Type error"},
      {{"s", "emp"}, "ints: Type error"},
      {{"s", "two"}, "(dept char(4), x int, m int)\n'a',1,1\n'a',1,2\n"},
      // ... and none when no pair can reach it.
      {{"s", "empty"}, "(dept char(4), x int)\n"},
      {{"empty", "s"}, "(dept int, x int)\n"},
      {{"s", "w"}, "(dept char(4), x int, title char(4))\n"},
      // A common column takes the left type and width.
      {{"w", "dept"}, "(dept int, title char(4), city char(12))\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(joined(blocks, c.names), c.want);
  }
}

TEST(Fold, ClashIsReachedOnlyThroughEqualEarlierColumns) {
  // Common columns a (int both sides) and b (int left, text right).
  const std::string blocks = "l(a int, b int)\n1, 5\n2, 6\n\nr(a int, b char(2))\n3, 'x'\n";
  EXPECT_EQ(joined(blocks, {"l", "r"}), "(a int, b int)\n");
  const std::string reaching = "l(a int, b int)\n1, 5\n3, 6\n\nr(a int, b char(2))\n3, 'x'\n";
  EXPECT_EQ(joined(reaching, {"l", "r"}), "chars: Type error");
}

TEST(Fold, ResultsPastTheRowLimitAreRefusedAtOnce) {
  // Self-joins of the join so far square its rows: 4, 16, 256, 65536, then
  // 2^32 rows, refused when counted, before any of them is held.
  tables registry;
  load("t(k int)\n1\n1\n", registry);
  EXPECT_THROW(streamed_fold(registry, {"t", "t", "result", "result", "result", "result", "result"},
                             context),
               too_large);
  EXPECT_EQ(streamed_fold(registry, {"t", "t", "result", "result", "result"}, context).rows,
            65536U);
}

// Threads write pieces of the first table's rows, each through a runner of
// its own, and the pieces are put in order: wherever a piece ends, and
// whichever pieces join every row once or not, the rows are those of one
// thread, on two threads or fifteen.
TEST(Fold, ThreadsGiveTheRowsOfOne) {
  struct shape {
    const char* what;
    int left_rows;
    std::vector<int> extra_right;  // right keys beyond 0 .. left_rows - 1
    std::vector<int> missing;      // keys of 0 .. left_rows - 1 the right lacks
    bool text;
  };
  const shape shapes[] = {
      {"every left row once", 70000, {}, {}, false},
      {"a miss in the second half", 70000, {}, {60000}, false},
      {"a miss in the first half", 70000, {}, {10}, false},
      {"a repeated key in each half", 70000, {5, 50000}, {}, false},
      {"a miss at the very end", 70000, {}, {69999}, false},
      {"text keys, misses in both halves", 70000, {}, {3, 40000}, true},
      {"integer keys, many, misses and repeats", 530000, {7, 300000}, {3, 400000, 529999}, false},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    const auto key = [&](int k) {
      return s.text ? "'k" + std::to_string(k) + "'" : std::to_string(k);
    };
    const char* type = s.text ? "char(8)" : "int";
    std::string blocks = std::string("l(k ") + type + ", n int)\n";
    const int left_rows = s.left_rows;
    for (int i = 0; i < left_rows; ++i) blocks += key(i) + ", " + std::to_string(i) + "\n";
    blocks += std::string("\nr(k ") + type + ", m int)\n";
    std::vector<int> right;
    for (int k = 0; k < left_rows; ++k) {
      if (std::find(s.missing.begin(), s.missing.end(), k) == s.missing.end()) right.push_back(k);
    }
    right.insert(right.end(), s.extra_right.begin(), s.extra_right.end());
    for (std::size_t j = 0; j < right.size(); ++j) {
      blocks += key(right[j]) + ", " + std::to_string(j) + "\n";
    }
    tables registry;
    load(blocks, registry);
    const testing::folded one = streamed_fold(registry, {"l", "r"}, context);
    EXPECT_EQ(one.rows, left_rows - s.missing.size() + s.extra_right.size());
    for (const std::size_t threads : {2, 15}) {
      SCOPED_TRACE(threads);
      join_context many = context;
      many.threads = threads;
      const testing::folded got = streamed_fold(registry, {"l", "r"}, many);
      EXPECT_TRUE(got.text == one.text);  // not printed: megabytes
    }
  }
}

// A join so far held for `result` keeps its rows as the joins made them:
// rows that multiply keep the earlier tables' rows once for many, a
// table looked up by the first's keys once for the first's row, and a
// later stretch reads the held one through. Each is read back as the
// nested loop's rows: shown, indexed as a right operand, and compared on.
TEST(Fold, JoinSoFarHeldReadsAsItsRows) {
  std::string blocks;
  const auto block = [&blocks](const std::string& header, int rows, auto row) {
    blocks += header + "\n";
    for (int r = 0; r < rows; ++r) blocks += row(r) + "\n";
    blocks += "\n";
  };
  const auto number = [](int r) { return std::to_string(r); };
  block("a(a int, s char(4))", 3,
        [](int r) { return std::to_string(r) + ", 'a" + std::to_string(r) + "'"; });
  block("b(b int)", 4, number);
  block("c(c int)", 2, number);
  block("d(d int)", 5, number);
  // Lookups by a's key: one row each, and one that misses a's 2.
  block("l(a int, x int)", 3,
        [](int r) { return std::to_string(r) + ", " + std::to_string(10 * r); });
  block("m(a int, y char(2))", 2,
        [](int r) { return std::to_string(r) + ", 'm" + std::to_string(r) + "'"; });
  // Rows of b and d in pairs: it multiplies some rows, keeps others one to one.
  block("p(b int, d int)", 6,
        [](int r) { return std::to_string(r % 4) + ", " + std::to_string(r); });
  const std::vector<std::vector<std::string>> lines = {
      {"a", "b", "c", "d", "result"},
      {"a", "b", "l", "m", "result"},
      {"a", "b", "l", "c", "m", "d", "result"},
      {"a", "b", "d", "p", "result"},
      {"a", "b", "c", "result", "d", "l", "result"},
      {"b", "a", "l", "result", "result"},
      {"a", "b", "c", "result", "m"},
  };
  for (const std::vector<std::string>& names : lines) {
    SCOPED_TRACE(::testing::PrintToString(names));
    tables registry;
    load(blocks, registry);
    const testing::nested_fold model = testing::nested_loop_fold(registry, names, 100000);
    ASSERT_FALSE(model.too_large);
    EXPECT_EQ(joined(blocks, names), text_of(model.joined));
  }
  // Levels of more rows than a runner's buffer: a join so far whose rows
  // are all different, joined with itself, gives them again (its columns
  // here in name order, as the join so far shows them).
  std::string large;
  for (const auto& [header, rows] : {std::pair{"e(a int)", 5000},
                                     {"f(b int)", 3},
                                     {"g(c int)", 2},
                                     {"h(a int, d int)", 5000},
                                     {"i(a int)", 3},
                                     {"j(b int)", 5000},
                                     {"k(b int, c int)", 5000},
                                     {"l(c int)", 4}}) {
    large += std::string(header) + "\n";
    for (int r = 0; r < rows; ++r) {
      large += std::to_string(r) + (std::string_view(header).find(',') != std::string_view::npos
                                        ? ", " + std::to_string(r % 7) + "\n"
                                        : "\n");
    }
    large += "\n";
  }
  // Two rows of j a buffer apart, the only ones that go on.
  large += "m(b int)\n5\n4101\n\n";
  for (const std::vector<std::string>& names : {std::vector<std::string>{"e", "f", "g", "h"},
                                                {"i", "j", "k", "g"},
                                                {"i", "j", "l"},
                                                {"i", "j", "m", "l"}}) {
    SCOPED_TRACE(::testing::PrintToString(names));
    std::vector<std::string> with_itself = names;
    with_itself.push_back("result");
    EXPECT_TRUE(joined(large, with_itself) == joined(large, names));  // not printed: 60,000 rows
  }
}

// Random tables over small domains, so keys repeat and collide, checked
// against the nested loop: same rows, same order, same error.
TEST(Fold, AgreesWithNestedLoopOnRandomTables) {
  std::mt19937 rng(20261214);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string blocks = testing::random_block(rng, "t") + testing::random_block(rng, "u") +
                               testing::random_block(rng, "v");
    SCOPED_TRACE(blocks);
    tables registry;
    load(blocks, registry);
    // From the second step on, "result" is the join so far.
    const std::vector<std::string> all = {"t", "u", "v", "t", "result"};
    std::vector<std::string> names;
    const int count = 2 + pick(5);
    names.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) names.push_back(all[static_cast<std::size_t>(pick(5))]);

    std::string want;
    bool too_large = false;  // self-joins of the join so far square its rows
    try {
      const testing::nested_fold model = testing::nested_loop_fold(registry, names, 5000);
      too_large = model.too_large;
      want = text_of(model.joined);
    } catch (const error& e) {
      want = e.what();
    }
    if (too_large) continue;
    ASSERT_EQ(joined(blocks, names), want) << ::testing::PrintToString(names);
    ++compared;
  }
  EXPECT_GT(compared, 2500);
}

}  // namespace
}  // namespace natjoin
