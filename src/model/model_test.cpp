#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/sorted_names.h"
#include "model/table.h"
#include "model/values.h"
#include "sys/error.h"

namespace natjoin {
namespace {

// Turns the outcome of an action into a string, so that an action that fails to throw shows up as
// a mismatch with "no error" rather than passing unseen. The lambdas below capture nothing, which
// lets them convert to the function pointer.
std::string message_of(void (*action)(values&), values& column) {
  try {
    action(column);
  } catch (const error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Values, WrongKindOfAccessIsATypeErrorThatChangesNothing) {
  ints numbers;
  strings texts(5);
  numbers.push_int(-7);
  texts.push_string("12");
  const struct {
    values& column;
    void (*action)(values&);
    const char* want;
  } cases[] = {
      {numbers, [](values& c) { c.push_string("x"); }, "ints: Type error"},
      {numbers, [](values& c) { (void)c.string_at(0); }, "ints: Type error"},
      {texts, [](values& c) { c.push_int(1); }, "chars: Type error"},
      {texts, [](values& c) { (void)c.int_at(0); }, "chars: Type error"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.action, c.column), c.want);
  // Each column still has just the value pushed before the four failed accesses.
  EXPECT_EQ(numbers.row_count(), 1U);
  EXPECT_EQ(texts.row_count(), 1U);
  EXPECT_EQ(numbers.int_at(0), -7);
}

TEST(Values, TypeNamesAndUnenforcedWidth) {
  EXPECT_EQ(ints().type_name(), "int");
  EXPECT_EQ(strings(0).type_name(), "char(0)");
  EXPECT_EQ(strings(2147483647).type_name(), "char(2147483647)");
  // Eight characters go into a char(3) column and come back whole.
  strings texts(3);
  texts.push_string("abcdefgh");
  texts.push_string("");
  EXPECT_EQ(texts.string_at(0), "abcdefgh");
  EXPECT_EQ(texts.string_at(1), "");
}

TEST(Values, CopiedTextsSurviveGrowth) {
  strings texts(1);
  std::string source = "x";
  // A thousand pushes make the column's arrays reallocate several times. A text this short usually
  // sits inside its std::string object, so a container that moved the strings would leave the
  // earlier views dangling.
  for (int i = 0; i < 1000; ++i) texts.push_string(source);
  source = "changed";
  for (std::size_t i = 0; i < texts.row_count(); ++i) ASSERT_EQ(texts.string_at(i), "x");
}

// A column filled to one row holds its value in place; appending to it,
// or filling it to more or to none, must keep what it holds.
TEST(Values, IntsOfOneRowInPlaceAndBeyond) {
  for (const std::size_t rows : {0, 1, 2, 5}) {
    SCOPED_TRACE(rows);
    ints numbers;
    std::int32_t* const at = numbers.start_fill(rows + 1);  // one row to drop
    for (std::size_t r = 0; r <= rows; ++r) at[r] = static_cast<std::int32_t>(10 + r);
    numbers.end_fill(rows);
    ASSERT_EQ(numbers.row_count(), rows);
    numbers.push_int(99);
    ASSERT_EQ(numbers.row_count(), rows + 1);
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(numbers.int_at(r), 10 + static_cast<int>(r));
    EXPECT_EQ(numbers.int_at(rows), 99);
    EXPECT_EQ(numbers.values_data()[rows], 99);
  }
  ints one;
  *one.start_fill(1) = 7;
  one.end_fill(1);
  EXPECT_EQ(one.row_count(), 1U);
  EXPECT_EQ(one.int_at(0), 7);
}

TEST(Values, ViewsOfAnyPlaceAndLengthReadBack) {
  // References cover texts from the column's base on, up to a length:
  // 16 MiB in wide ones, what the fill was told in narrow ones (here, of
  // texts in 6 bytes and shorter than 4). The others are kept aside, and
  // every text must read back the same, before and after a copy is
  // appended (which makes narrow references wide).
  const std::string text = "abcdef" + std::string((std::size_t{1} << 24) + 5, 'L');
  const std::string_view all = text;
  for (const bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "narrow" : "wide");
    strings texts(1);
    if (narrow) {
      texts.start_fill(7, all.data() + 2, all.data() + 8, 2);
    } else {
      texts.start_fill(7, all.data() + 2, all.data() + all.size(), 25);
    }
    texts.set_view(0, all.substr(2, 2));  // at the base: "cd"
    texts.set_view(1, all.substr(0, 3));  // before the base
    texts.set_view(2, all.substr(6));     // longer than 16 MiB
    texts.set_view(3, all.substr(5, 0));  // empty
    EXPECT_FALSE(texts.try_set_view(4, all.substr(0, 1)));
    texts.set_view(4, all.substr(4, 2));
    EXPECT_EQ(texts.try_set_view(5, all.substr(3, 3)), !narrow);  // "def": 3 bytes
    texts.set_view(5, all.substr(3, 3));
    texts.end_fill(6);
    const std::vector<std::string_view> expected = {"cd", "abc", all.substr(6), "", "ef", "def"};
    for (std::size_t row = 0; row < expected.size(); ++row) {
      EXPECT_TRUE(texts.string_at(row) == expected[row]) << row;
    }
    texts.push_string("copy");
    ASSERT_EQ(texts.row_count(), 7U);
    for (std::size_t row = 0; row < expected.size(); ++row) {
      EXPECT_TRUE(texts.string_at(row) == expected[row]) << row;
    }
    EXPECT_EQ(texts.string_at(6), "copy");
  }
}

TEST(BigAllocator, LargeArraysGrowAndKeepTheirValues) {
  // Past the size where blocks come from mmap rather than the heap.
  big_vector<std::int32_t> numbers;
  // Four bytes each make 12 MB in the end; the array passes the 64 KiB threshold at 16,384 values,
  // so growth also moves values from a heap block to a mapped one.
  for (std::int32_t i = 0; i < 3'000'000; ++i) numbers.push_back(i);
  for (std::int32_t i = 0; i < 3'000'000; i += 999)
    ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i);
  numbers.clear();
  // clear() alone keeps the block; this hands it back through deallocate().
  numbers.shrink_to_fit();
  EXPECT_EQ(numbers.capacity(), 0U);
}

TEST(Table, PositionsFollowAdditionAndNamesFollowByteOrder) {
  table t;
  EXPECT_EQ(t.row_count(), 0U);
  auto b = std::make_shared<ints>();
  b->push_int(1);
  b->push_int(2);
  t.add_column("b", b);
  t.add_column("a", std::make_shared<strings>(4));
  t.add_column("B", std::make_shared<ints>());
  EXPECT_EQ(t.column_count(), 3U);
  EXPECT_EQ(t.row_count(), 2U);  // the first column decides
  EXPECT_EQ(t.column(0).source, b.get());
  EXPECT_EQ(t.column(t.index.find("a")->value).source->type_name(), "char(4)");
  std::string order;
  for (const auto& entry : t.index) order += entry.name();
  EXPECT_EQ(order, "Bab");

  // A name added after a read, out of order, is found in its place.
  t.add_column("aa", std::make_shared<ints>());
  EXPECT_EQ(t.index.find("aa")->value, 3U);
  EXPECT_EQ(t.index.find("c"), nullptr);
  EXPECT_EQ(t.index.find(""), nullptr);
  order.clear();
  for (const auto& [name, position] : t.index)
    order += std::string(name) + std::to_string(position);
  EXPECT_EQ(order, "B2a1aa3b0");
}

TEST(Table, CopiesShareColumnsButNotSchema) {
  table t;
  auto n = std::make_shared<ints>();
  t.add_column("n", n);
  table copy = t;
  copy.add_column("m", std::make_shared<ints>());
  EXPECT_EQ(t.column_count(), 1U);
  // Pushed through the shared pointer after the copy was made, yet the copy sees it: both tables
  // refer to one column object.
  n->push_int(3);
  EXPECT_EQ(copy.row_count(), 1U);
}

TEST(Registry, LookupRegistersUnknownNamesAsEmptyTables) {
  tables registry;
  EXPECT_EQ(lookup(registry, "Emp").column_count(), 0U);
  lookup(registry, "emp");
  ASSERT_EQ(registry.size(), 2U);
  // Names differing only in case are two tables, and "E" sorts before "e".
  EXPECT_EQ(registry.begin()->first, "Emp");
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
        EXPECT_EQ(found->value, value);
      }
      EXPECT_EQ(names.find("absent"), nullptr);
    }
  }
  using listing = std::vector<std::pair<std::string_view, int>>;
  listing listed;
  for (const auto& [name, value] : names) listed.emplace_back(name, value);
  EXPECT_EQ(listed, listing(model.begin(), model.end()));
}

}  // namespace
}  // namespace natjoin
