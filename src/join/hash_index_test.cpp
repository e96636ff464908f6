// The index of a step's right operand: what it finds, however its slots,
// groups and threads are laid out.
#include "join/hash_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "join/fold.h"
#include "join/key_columns.h"
#include "load_blocks.h"
#include "nested_loop_join.h"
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

// The text of join(names...) over `blocks`, or the error message.
std::string joined(const std::string& blocks, const std::vector<std::string>& names) {
  return testing::joined_text(blocks, names, context);
}

// Two keys whose hashes agree in the bits that pick a slot and in the tag
// kept there: the join must compare the keys themselves, every column and
// every byte of them, on building the groups and on probing. The pairs were
// found by a search over two million keys under the tests' hash key; if the
// hash changes, the first check says so.
TEST(HashIndex, KeysWhoseHashesCollideStayApart) {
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
TEST(HashIndex, RightRowsOfFewTextKeysAreComparedByTheirTexts) {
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

TEST(HashIndex, GroupsRefuseMoreRowsThanSlotNumbersReach) {
  const matcher keys;
  // Refused on the size alone, before anything is allocated.
  EXPECT_THROW(hash_index(keys, context.hasher, context.budget, (std::size_t{1} << 31) + 1),
               std::bad_alloc);
}

// An index of a key of several columns over many rows keeps references
// alone in its slots: it finds what one with tags finds, grown or not, for
// keys of integers and of texts.
TEST(HashIndex, NarrowSlotsFindWhatTaggedOnesFind) {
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

// One index finds, for every left row, the right rows of its key in order,
// whether it grew as its keys came or not: keys of either type, repeated
// and missing keys, texts that fit an image (some that differ only in a NUL
// byte at the end) and texts that must be compared in full (from 16 bytes
// on, some sharing their first 15).
TEST(HashIndex, IndexFindsWhatTheNestedLoopFinds) {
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

// Each right row's group is held in 1 or 2 bytes while the index is built,
// widened as groups come, and past 65,535 groups found again by its key: past
// 255 and 65,535 groups, the rows of the groups so far must keep their
// groups, with keys found through a place for each value, through slots
// (integers far apart, texts, two columns) and through slots without tags
// (two columns over many rows), on one thread and on several.
TEST(HashIndex, GroupsKeepTheirRowsAsTheirNumbersWiden) {
  enum class keys_of { close_integers, far_integers, texts, two_columns, two_columns_untagged };
  for (const int keys_count : {40000, 70000})  // numbers at 2 bytes, and dropped
    for (const keys_of kind : {keys_of::close_integers, keys_of::far_integers, keys_of::texts,
                               keys_of::two_columns, keys_of::two_columns_untagged}) {
      const bool two = kind == keys_of::two_columns || kind == keys_of::two_columns_untagged;
      SCOPED_TRACE(std::to_string(keys_count) + " keys, kind " +
                   std::to_string(static_cast<int>(kind)));
      const auto key = [kind](int k) {
        switch (kind) {
          case keys_of::close_integers:
            return std::to_string(k);
          case keys_of::far_integers:
            return std::to_string(k * 7919);
          case keys_of::texts:
            return "'k" + std::to_string(k) + "'";
          default:
            return std::to_string(k % 300) + ", " + std::to_string(k / 300);
        }
      };
      const std::string columns = kind == keys_of::texts ? "(k char(8))\n"
                                  : two                  ? "(k int, m int)\n"
                                                         : "(k int)\n";
      std::string blocks = "r" + columns;
      // Each key four times, 10,000 rows apart, but one in five once: the
      // later rows of earlier keys come among the first rows of later ones
      // (and the rows are enough for several threads to place).
      std::vector<std::vector<row_id>> rows_of(keys_count);
      row_id row = 0;
      const auto add = [&](int k) {
        blocks += key(k) + "\n";
        rows_of[static_cast<std::size_t>(k)].push_back(row++);
      };
      constexpr int apart = 10000;
      for (int k = 0; k < keys_count + 3 * apart; ++k) {
        if (k < keys_count) add(k);
        for (int later = 1; later < 4; ++later) {
          const int earlier = k - later * apart;
          if (earlier >= 0 && earlier < keys_count && earlier % 5 != 4) add(earlier);
        }
      }
      blocks += "\nl" + columns;
      for (int k = keys_count - 1; k >= 0; --k) blocks += key(k) + "\n";
      tables registry;
      load(blocks, registry);
      const table& left = registry.at("l");
      const table& right = registry.at("r");
      const matcher keys =
          two ? matcher{{left.view(0), left.view(1)}, {right.view(0), right.view(1)}}
              : matcher{{left.view(0)}, {right.view(0)}};
      // On several threads, a key's second row may be counted after rows
      // of other keys that come later.
      for (const std::size_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const hash_index index(keys, context.hasher, context.budget, right.row_count(), threads,
                               hash_index::first_slots_bound,
                               kind == keys_of::two_columns_untagged ? 0 : hash_index::narrow_rows);
        std::size_t found = 0;
        hash_index::prober(index, keys.left_keys)
            .probe(0, keys_count, [&](std::size_t i, std::span<const row_id> rows) {
              const auto k = static_cast<row_id>(keys_count - 1 - i);
              EXPECT_TRUE(
                  std::equal(rows.begin(), rows.end(), rows_of[k].begin(), rows_of[k].end()));
              ++found;
            });
        EXPECT_EQ(found, static_cast<std::size_t>(keys_count));
      }
    }
}

// An index hashes and places its rows on several threads, a stretch of
// rows at a time, each thread the keys that start in its part of the slots:
// it must find what one thread's finds, for keys of texts and of integers
// far apart (which are hashed), over more than one stretch, in slots for
// every row or in slots that start few and grow with the keys (where a
// thread stops at the keys that would fill its part past half).
TEST(HashIndex, IndexHashedOnSeveralThreadsFindsWhatOneFinds) {
  for (const bool text : {true, false}) {
    SCOPED_TRACE(text ? "text keys" : "integer keys");
    const auto key = [text](int k) {
      return text ? "'k" + std::to_string(k) + "'" : std::to_string(k * 7);  // far apart
    };
    std::string blocks = std::string("r(k ") + (text ? "char(8)" : "int") + ")\n";
    const int right_rows = text ? 150'000 : 1'100'000;  // past a stretch of 2^20
    for (int j = 0; j < right_rows; ++j) blocks += key(j % (right_rows / 3)) + "\n";
    blocks += std::string("\nl(k ") + (text ? "char(8)" : "int") + ")\n";
    // The first keys (placed before any thread stops), then keys from
    // everywhere, a third of them missing.
    for (int i = 0; i < 5000; ++i) blocks += key(i < 500 ? i : i * 97 % (right_rows / 2)) + "\n";
    tables registry;
    load(blocks, registry);
    const matcher keys{{registry.at("l").view(0)}, {registry.at("r").view(0)}};
    const auto found_with = [&](std::size_t threads, std::size_t first_slots) {
      return probed(hash_index(keys, context.hasher, context.budget, registry.at("r").row_count(),
                               threads, first_slots),
                    keys, 5000);
    };
    const pairs one = found_with(1, hash_index::first_slots_bound);
    ASSERT_GT(one.size(), 1000U);
    for (const std::size_t first_slots : {hash_index::first_slots_bound, std::size_t{16}}) {
      EXPECT_TRUE(found_with(4, first_slots) == one) << first_slots;
      EXPECT_TRUE(found_with(15, first_slots) == one) << first_slots;
    }
  }
  // A row placed before its part stopped is not placed again once the
  // slots have grown: distinct keys make no groups.
  std::string distinct = "r(k char(8))\n";
  for (int j = 0; j < 150'000; ++j) distinct += "'k" + std::to_string(j) + "'\n";
  tables registry;
  load(distinct, registry);
  const matcher keys{{registry.at("r").view(0)}, {registry.at("r").view(0)}};
  for (const std::size_t threads : {1, 4}) {
    EXPECT_TRUE(
        hash_index(keys, context.hasher, context.budget, 150'000, threads, 16).unique_keys())
        << threads;
  }
}

}  // namespace
}  // namespace natjoin
