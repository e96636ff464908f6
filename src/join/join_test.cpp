#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "driver/run.h"
#include "join/fold_plan.h"
#include "join/hash_index.h"
#include "join/key_columns.h"
#include "load_blocks.h"
#include "model/sorted_names.h"
#include "nested_loop_join.h"
#include "output/write_table.h"
#include "random_blocks.h"
#include "streamed_fold.h"
#include "sys/error.h"
#include "table_text.h"
#include "text/read_table.h"

namespace natjoin {
namespace {

// A fixed hash key, so that a failure repeats.
const join_context context{key_hasher(1, 2), memory_budget(memory_limits{})};

// What an index finds for left rows [0, left_rows): each left row that
// matches, with its right rows.
using pairs = std::vector<std::pair<std::size_t, std::vector<row_id>>>;
pairs probed(const hash_index& index, const matcher& keys, std::size_t left_rows) {
  pairs found;
  hash_index::prober(index, keys.left_keys)
      .probe(0, left_rows, [&found](std::size_t i, std::span<const row_id> rows) {
        found.emplace_back(i, std::vector<row_id>(rows.begin(), rows.end()));
      });
  return found;
}

using testing::text_of;

using testing::load;

using testing::streamed_fold;

// The text of join(names...) over `blocks`, or the error message.
std::string joined(const std::string& blocks, const std::vector<std::string>& names) {
  tables registry;
  load(blocks, registry);
  try {
    return streamed_fold(registry, names, context).text;
  } catch (const error& e) {
    return e.what();
  }
}

// The left part of a join takes names one at a time and in batches,
// ascending or not; it must find each and list them in name order.
TEST(SortedNames, AgreesWithATreeUnderAnyOrderOfAdds) {
  std::mt19937 random(7);
  std::vector<std::string> pool;
  pool.reserve(3000);
  for (int k = 0; k < 3000; ++k) pool.push_back("n" + std::to_string(random() % 100000));
  sorted_names<int> names;
  std::map<std::string_view, int> model;
  for (std::size_t k = 0; k < pool.size(); ++k) {
    const std::string_view name = pool[k];
    if (model.contains(name)) continue;
    names.add(name, static_cast<int>(k));
    model.emplace(name, static_cast<int>(k));
    if (k % 97 == 0) {
      ASSERT_EQ(names.size(), model.size());
      for (const auto& [n, value] : model) {
        const auto* found = names.find(n);
        ASSERT_NE(found, nullptr) << n;
        EXPECT_EQ(found->second, value);
      }
      EXPECT_EQ(names.find("absent"), nullptr);
    }
  }
  using listing = std::vector<std::pair<std::string_view, int>>;
  EXPECT_EQ(listing(names.begin(), names.end()), listing(model.begin(), model.end()));
}

TEST(Join, MatchesOnCommonColumns) {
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

TEST(Join, ClashIsReachedOnlyThroughEqualEarlierColumns) {
  // Common columns a (int both sides) and b (int left, text right).
  const std::string blocks = "l(a int, b int)\n1, 5\n2, 6\n\nr(a int, b char(2))\n3, 'x'\n";
  EXPECT_EQ(joined(blocks, {"l", "r"}), "(a int, b int)\n");
  const std::string reaching = "l(a int, b int)\n1, 5\n3, 6\n\nr(a int, b char(2))\n3, 'x'\n";
  EXPECT_EQ(joined(reaching, {"l", "r"}), "chars: Type error");
}

// Two keys whose hashes agree in the bits that pick a slot and in the tag
// kept there: the join must compare the keys themselves, every column and
// every byte of them, on building the groups and on probing. The pairs were
// found by a search over two million keys under the tests' hash key; if the
// hash changes, the first check says so.
TEST(Join, KeysWhoseHashesCollideStayApart) {
  const struct {
    std::string a, b, columns;
  } cases[] = {{"248968", "327590", "k int"},
               {"'k136763'", "'k296734'", "k char(9)"},
               // Texts of 4 to 7 bytes, of one length and of two, the first
               // two alike in their first four: read as two words that overlap.
               {"'abcdlR&'", "'abcdP24'", "k char(7)"},
               {"'12dvgh5'", "'klav0u'", "k char(7)"},
               // Texts of 16 bytes or more: compared in full, not by their images.
               {"'long-key-1302218'", "'long-key-1426927'", "k char(16)"},
               // Keys of two columns that differ in the second alone.
               {"1, 4007", "1, 95140", "k int, m int"}};
  for (const auto& [a, b, columns] : cases) {
    SCOPED_TRACE(a + " and " + b);
    const std::string pair = "t(" + columns + ")\n" + a + "\n" + b + "\n";
    tables registry;
    load(pair, registry);
    const table& t = registry.at("t");
    key_columns keys;
    for (std::size_t c = 0; c < t.column_count(); ++c) keys.push_back(t.view(c));
    // The tag is the upper half; a table of one or two rows probes the low 4 bits.
    const std::uint64_t ha = context.hasher.hash(keys, 0);
    const std::uint64_t hb = context.hasher.hash(keys, 1);
    ASSERT_EQ(ha >> 32, hb >> 32) << "the hash changed: find a new colliding pair";
    ASSERT_EQ(ha & 15, hb & 15) << "the hash changed: find a new colliding pair";

    const std::string blocks = "l(" + columns + ", x int)\n" + b + ", 1\n\nr(" + columns +
                               ", y int)\n" + a + ", 2\n\nboth(" + columns + ", y int)\n" + a +
                               ", 3\n" + b + ", 4\n";
    std::string row = b + ",1,4\n";
    row.erase(std::remove(row.begin(), row.end(), ' '), row.end());
    EXPECT_EQ(joined(blocks, {"l", "r"}), "(" + columns + ", x int, y int)\n");
    EXPECT_EQ(joined(blocks, {"l", "both"}), "(" + columns + ", x int, y int)\n" + row);
  }
}

// A right operand of more than four rows a key: its index keeps no images
// and compares the texts themselves: the empty text, texts that begin
// another, and texts of 16 bytes that share their first 15.
TEST(Join, RightRowsOfFewTextKeysAreComparedByTheirTexts) {
  const std::string keys[] = {
      "''", "'a'", "'ab'", "'abcdefghijklmno'", "'abcdefghijklmnop'", "'abcdefghijklmnoq'"};
  std::string blocks = "r(k char(20), v int)\n";
  for (int j = 0; j < 60; ++j) blocks += keys[j % 6] + ", " + std::to_string(j) + "\n";
  blocks += "\nl(k char(20), x int)\n";
  for (int i = 0; i < 6; ++i) blocks += keys[5 - i] + ", " + std::to_string(i) + "\n";
  blocks += "'b', 6\n'abcdefghijklmn', 7\n";
  tables registry;
  load(blocks, registry);
  const std::string want = text_of(testing::nested_loop_join(registry.at("l"), registry.at("r")));
  ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 61);  // the header, ten rows a key
  EXPECT_EQ(joined(blocks, {"l", "r"}), want);
}

TEST(Join, GroupsRefuseMoreRowsThanSlotNumbersReach) {
  const matcher keys;
  // Refused on the size alone, before anything is allocated.
  EXPECT_THROW(hash_index(keys, context.hasher, context.budget, (std::size_t{1} << 31) + 1),
               std::bad_alloc);
}

// An index of a key of several columns over many rows keeps references
// alone in its slots: it finds what one with tags finds, grown or not, for
// keys of integers and of texts.
TEST(Join, NarrowSlotsFindWhatTaggedOnesFind) {
  std::mt19937 rng(20261230);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "an int and a text" : "two ints");
    const auto second = [&](int k) {
      return text ? "'t" + std::to_string(k) + "'" : std::to_string(k);
    };
    const std::string type = text ? "char(8)" : "int";
    std::string blocks = "r(a int, b " + type + ")\n";
    for (int j = 0; j < 6000; ++j)
      blocks += std::to_string(pick(40)) + ", " + second(pick(60)) + "\n";
    blocks += "\nl(a int, b " + type + ")\n";
    for (int i = 0; i < 9000; ++i)
      blocks += std::to_string(pick(50)) + ", " + second(pick(70)) + "\n";
    tables registry;
    load(blocks, registry);
    const table& left = registry.at("l");
    const table& right = registry.at("r");
    const matcher keys{{left.view(0), left.view(1)}, {right.view(0), right.view(1)}};
    const hash_index tagged(keys, context.hasher, context.budget, right.row_count());
    const pairs want = probed(tagged, keys, left.row_count());
    ASSERT_GT(want.size(), 1000U);
    for (const std::size_t first_slots : {hash_index::first_slots_bound, std::size_t{16}}) {
      SCOPED_TRACE(first_slots);
      const hash_index narrow(keys, context.hasher, context.budget, right.row_count(), 1,
                              first_slots, 0);
      EXPECT_EQ(probed(narrow, keys, left.row_count()), want);
    }
  }
}

TEST(Join, HashKeyChangesHashesButNotResults) {
  const std::string blocks =
      "l(k char(8), n int)\n'a', 1\n'b', 2\n'a', 3\n\nr(k char(8), m int)\n'a', 7\n'c', 8\n'a', "
      "9\n";
  tables registry;
  load(blocks, registry);
  const key_columns keys = {registry.at("l").view(0)};
  const join_context other{key_hasher(3, 4), memory_budget(memory_limits{})};
  EXPECT_NE(context.hasher.hash(keys, 0), other.hasher.hash(keys, 0));
  EXPECT_EQ(context.hasher.hash(keys, 0), context.hasher.hash(keys, 2));
  const std::string want = streamed_fold(registry, {"l", "r"}, context).text;
  EXPECT_EQ(streamed_fold(registry, {"l", "r"}, other).text, want);
  EXPECT_EQ(want, "(k char(8), n int, m int)\n'a',1,7\n'a',1,9\n'a',3,7\n'a',3,9\n");
}

// Hashes made eight at a time are the hashes of the rows one by one: texts
// of every length up to past what a lane takes (56 bytes), with NUL bytes,
// keys of several columns, a key of one integer, batches of any count
// starting anywhere.
TEST(Join, HashesInBatchesAreThoseOfEachRow) {
  std::mt19937 rng(20261215);
  std::string blocks = "t(s char(80), n int, u char(80))\n";
  for (int row = 0; row < 300; ++row) {
    const auto text = [&] {
      std::string bytes(rng() % 70, 'x');
      for (char& c : bytes) c = "ab\0z"[rng() % 4];
      return "'" + bytes + "'";
    };
    blocks += text() + ", " + std::to_string(rng() % 2000000000) + ", " + text() + "\n";
  }
  tables registry;
  load(blocks, registry);
  const table& t = registry.at("t");
  const column_view s = t.view(t.index.find("s")->second);
  const column_view n = t.view(t.index.find("n")->second);
  const column_view u = t.view(t.index.find("u")->second);
  const std::vector<key_columns> shapes = {{s}, {n}, {s, n}, {n, s, u}, {s, u}};
  for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
    const key_columns& keys = shapes[shape];
    for (std::size_t first = 0; first + key_hasher::batch <= t.row_count(); first += 5) {
      const std::size_t count = 1 + first % key_hasher::batch;
      std::uint64_t got[key_hasher::batch];
      context.hasher.hash_batch(keys, first, count, got);
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(got[k], context.hasher.hash(keys, first + k))
            << "shape " << shape << ", row " << first + k << " of a batch of " << count;
      }
    }
  }
}

TEST(Join, ResultsPastTheRowLimitAreRefusedAtOnce) {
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
TEST(Join, ThreadsGiveTheRowsOfOne) {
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

// One index finds, for every left row, the right rows of its key in order,
// whether it grew as its keys came or not: keys of either type, repeated
// and missing keys, texts that fit an image (some that differ only in a NUL
// byte at the end) and texts that must be compared in full (from 16 bytes
// on, some sharing their first 15).
TEST(Join, IndexFindsWhatTheNestedLoopFinds) {
  std::mt19937 rng(20261215);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Integers far apart are found through slots; close together, through
  // a place for each value, which left keys below the least and above the
  // most miss.
  enum class keys_of { texts, far_integers, close_integers };
  for (const keys_of kind : {keys_of::texts, keys_of::far_integers, keys_of::close_integers}) {
    const bool text = kind == keys_of::texts;
    SCOPED_TRACE(text                            ? "text keys"
                 : kind == keys_of::far_integers ? "far integer keys"
                                                 : "close integer keys");
    const auto key = [&](int k) {
      if (kind == keys_of::close_integers) return std::to_string(k);
      if (!text) return std::to_string(k * 7919);
      constexpr int prefixes[] = {0, 7, 8, 13, 14, 15, 16, 24};
      // Keys k and k + 8 differ only in a NUL byte at the end.
      return "'" + std::string(static_cast<std::size_t>(prefixes[k % 8]), 'p') +
             std::to_string(k / 16) + std::string(static_cast<std::size_t>(k / 8 % 2), '\0') + "'";
    };
    const char* type = text ? "char(40)" : "int";
    std::string blocks = std::string("r(k ") + type + ")\n";
    const int right_shift = kind == keys_of::close_integers ? 100 : 0;
    for (int j = 0; j < 9000; ++j) blocks += key(pick(3000) + right_shift) + "\n";
    blocks += std::string("\nl(k ") + type + ")\n";
    for (int i = 0; i < 20000; ++i) blocks += key(pick(4000)) + "\n";
    tables registry;
    load(blocks, registry);
    const table& left = registry.at("l");
    const table& right = registry.at("r");
    const matcher keys{{left.view(0)}, {right.view(0)}};

    if (text) {
      // Images are equal exactly when texts of up to 15 bytes are: hashes
      // keep most such pairs apart, but not all. Texts of every length, and
      // for each a text that differs from it in one byte, at each place
      // (a NUL byte among them), or that ends in one NUL more.
      std::vector<std::string> texts;
      for (std::size_t n = 0; n <= 16; ++n) {
        const std::string base = std::string("abcdefghijklmnopq").substr(0, n);
        texts.push_back(base);
        texts.push_back(base + '\0');
        for (std::size_t at = 0; at < n; ++at) {
          std::string other = base;
          other[at] = at % 2 == 0 ? 'Z' : '\0';
          texts.push_back(other);
        }
      }
      std::string shorts = "s(k char(20))\n";
      for (const std::string& t : texts) shorts += "'" + t + "'\n";
      tables images;
      load(shorts, images);
      const column_view s = images.at("s").view(0);
      for (std::size_t a = 0; a < texts.size(); ++a) {
        ASSERT_EQ(key_image::of(s, a).is_long(), texts[a].size() >= 16) << texts[a].size();
        for (std::size_t b = 0; b < texts.size(); ++b) {
          if (texts[a].size() >= 16 || texts[b].size() >= 16) continue;
          EXPECT_EQ(key_image::of(s, a) == key_image::of(s, b), texts[a] == texts[b])
              << a << " " << b;
        }
      }
    }

    const hash_index one(keys, context.hasher, context.budget, right.row_count());
    const pairs want = probed(one, keys, left.row_count());
    ASSERT_GT(want.size(), 10000U);
    ASSERT_LT(want.size(), 20000U);
    {
      // What the nested loop finds, through a map of the right keys.
      std::map<std::string, std::vector<row_id>> rows_of;
      const column_view l = left.view(0);
      const column_view r = right.view(0);
      const auto value = [text](const column_view& v, std::size_t row) {
        return text ? std::string(v.string_at(row)) : std::to_string(v.int_at(row));
      };
      for (std::size_t j = 0; j < right.row_count(); ++j) {
        rows_of[value(r, j)].push_back(static_cast<row_id>(j));
      }
      pairs model;
      for (std::size_t i = 0; i < left.row_count(); ++i) {
        const auto found = rows_of.find(value(l, i));
        if (found != rows_of.end()) model.emplace_back(i, found->second);
      }
      ASSERT_EQ(want, model);
      // An index that starts with few slots and grows as its keys come,
      // several times, finds the same.
      const hash_index grown(keys, context.hasher, context.budget, right.row_count(), 1, 16);
      EXPECT_EQ(probed(grown, keys, left.row_count()), want);
    }
  }
}

// Each right row's group is held in 1, 2 or 4 bytes while the index is
// built, widened as groups come: past 255 and 65,535 groups, the rows of the
// groups so far must keep their groups.
TEST(Join, GroupsKeepTheirRowsAsTheirNumbersWiden) {
  constexpr int keys_count = 70000;
  std::string blocks = "r(k int)\n";
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < keys_count; ++k) blocks += std::to_string(k) + "\n";
  }
  blocks += "\nl(k int)\n";
  for (int k = keys_count - 1; k >= 0; --k) blocks += std::to_string(k) + "\n";
  tables registry;
  load(blocks, registry);
  const matcher keys{{registry.at("l").view(0)}, {registry.at("r").view(0)}};
  const hash_index index(keys, context.hasher, context.budget, registry.at("r").row_count());
  std::size_t found = 0;
  hash_index::prober(index, keys.left_keys)
      .probe(0, keys_count, [&](std::size_t i, std::span<const row_id> rows) {
        const auto k = static_cast<row_id>(keys_count - 1 - i);
        ASSERT_EQ(rows.size(), 2U);
        EXPECT_EQ(rows[0], k);
        EXPECT_EQ(rows[1], k + keys_count);
        ++found;
      });
  EXPECT_EQ(found, std::size_t{keys_count});
}

// An index hashes its rows on several threads, a stretch of rows at a
// time, and places them in order on one: it must find what one thread's
// finds, for keys of texts and of integers far apart (which are hashed),
// over more than one stretch.
TEST(Join, IndexHashedOnSeveralThreadsFindsWhatOneFinds) {
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "text keys" : "integer keys");
    const auto key = [text](int k) {
      return text ? "'k" + std::to_string(k) + "'" : std::to_string(k * 7);  // far apart
    };
    std::string blocks = std::string("r(k ") + (text ? "char(8)" : "int") + ")\n";
    const int right_rows = text ? 150'000 : 1'100'000;  // past a stretch of 2^20
    for (int j = 0; j < right_rows; ++j) blocks += key(j % (right_rows / 3)) + "\n";
    blocks += std::string("\nl(k ") + (text ? "char(8)" : "int") + ")\n";
    for (int i = 0; i < 5000; ++i) blocks += key(i * 97 % (right_rows / 2)) + "\n";
    tables registry;
    load(blocks, registry);
    const matcher keys{{registry.at("l").view(0)}, {registry.at("r").view(0)}};
    const auto found_with = [&](std::size_t threads) {
      return probed(
          hash_index(keys, context.hasher, context.budget, registry.at("r").row_count(), threads),
          keys, 5000);
    };
    const pairs one = found_with(1);
    ASSERT_GT(one.size(), 1000U);
    EXPECT_TRUE(found_with(4) == one);
    EXPECT_TRUE(found_with(15) == one);
  }
}

// Random tables over small domains, so keys repeat and collide, checked
// against the nested loop: same rows, same order, same error.
TEST(Join, AgreesWithNestedLoopOnRandomTables) {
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
