#include "text/suggest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace natjoin {
namespace {

// A suggestion only where it is likely right: one closest name, within the
// edits a name of its length allows.
TEST(Suggest, TheClosestNameOrNone) {
  const std::vector<std::string_view> names = {"employees", "departments", "\tprojects", "dept_id",
                                               "emp",       "dept",        "id"};
  const struct {
    std::string_view typed;
    std::optional<std::string_view> meant;
  } cases[] = {
      {"deparments", "departments"},   // a byte left out
      {"departmetns", "departments"},  // two neighbours swapped
      {"Employees", "employees"},      // case alone
      {"EMPLOYEES", "employees"},
      {"projects", "\tprojects"},  // a tab before a header's name
      {"deptid", "dept_id"},
      {"dpet", "dept"},       // four bytes: one edit
      {"emp", std::nullopt},  // the name itself
      {"empl", "emp"},
      {"ID", "id"},              // two bytes: case alone
      {"ix", std::nullopt},      // two bytes: no edit
      {"staff", std::nullopt},   // like nothing
      {"depart", std::nullopt},  // too far from every name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::optional<std::size_t> got = closest_name(c.typed, names);
    if (c.meant) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(names[*got], *c.meant);
    } else {
      EXPECT_FALSE(got.has_value()) << names[*got];
    }
  }
}

TEST(Suggest, TwoNamesEquallyCloseAreNoSuggestion) {
  const std::vector<std::string_view> names = {"cart", "card", "cart"};
  EXPECT_FALSE(closest_name("carx", names).has_value());
  EXPECT_EQ(closest_name("cort", std::vector<std::string_view>{"cart", "cart"}), 0U);
}

TEST(Suggest, LongNamesAreComparedWithinBounds) {
  const std::string a(5000, 'a');
  std::string b = a;
  b[7] = 'b';
  const std::vector<std::string_view> names = {b};
  EXPECT_FALSE(closest_name(a, names).has_value());  // too long to be a slip
  EXPECT_EQ(slip_distance("abc", "ABC"), 0U);
  EXPECT_EQ(slip_distance("abcdef", "abcxyf"), 2U);
  EXPECT_FALSE(slip_distance("abcdef", "axcxyf").has_value());
}

}  // namespace
}  // namespace natjoin
