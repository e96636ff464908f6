/*
 * Checks the join line parser and the loading of whole queries. The parser's cases stand in one
 * table: a helper turns either outcome, a parsed line or a thrown error, into the same three
 * values, so that good and bad lines are compared alike. The loading tests look instead at what
 * stays in the registry and at the warnings collected.
 */
#include "text/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/error.h"

namespace natjoin {
namespace {

struct parsed {
  std::string names;  // "a|b", or the message
  long column = 0;    // 1-based column of the fault, or of the first name
  std::size_t warnings = 0;
};

parsed parse(std::string_view line) {
  // Stands outside the try, so that warnings added before a throw are still counted in the catch.
  warnings warned;
  try {
    const join_line got = parse_join_line(line, warned);
    std::string names;
    for (const std::string& name : got.names) names += (names.empty() ? "" : "|") + name;
    // front() is there to read: the parser returns only after storing at least one name and its
    // place.
    return {names, got.places.front() - line.data() + 1, warned.count()};
  } catch (const error& e) {
    // The error's place points into `line` or just past it: "join(a, b" is 9 bytes long and fails
    // at its end, so column 10.
    return {e.what(), e.where().at - line.data() + 1, warned.count()};
  }
}

TEST(JoinLine, NamesMessagesAndColumns) {
  const struct {
    const char* name;
    std::string_view line;
    parsed want;
  } cases[] = {
      {"plain", "join(emp, dept)", {"emp|dept", 6, 0}},
      {"no spaces", "join(emp,dept)", {"emp|dept", 6, 0}},
      {"spaces inside", "join( emp , dept )", {"emp|dept", 7, 0}},
      {"space before the parenthesis", "join (emp, dept)", {"emp|dept", 7, 0}},
      {"leading spaces", "   join(emp, dept)", {"emp|dept", 9, 0}},
      {"a name twice", "join(t, t)", {"t|t", 6, 0}},
      {"words after the parenthesis", "join(emp, dept) and more", {"emp|dept", 6, 1}},
      {"no comma", "join(a b)", {"scanner: failed expect", 8, 0}},
      {"no parentheses", "join a, b", {"scanner: failed expect", 6, 0}},
      {"unclosed", "join(a, b", {"scanner: failed expect", 10, 0}},
      {"upper case", "JOIN(a, b)", {"scanner: failed expect", 1, 0}},
      {"leading tab", "\tjoin(a, b)", {"scanner: failed expect", 1, 0}},
      {"empty line", "", {"scanner: failed expect", 1, 0}},
      {"spaces only", "   ", {"scanner: failed expect", 4, 0}},
      {"bracket inside a name", "join(a, b]", {"scanner: failed expect", 11, 0}},
      {"no names", "join()", {"scanner: failed assert", 6, 0}},
      {"trailing comma", "join(a,)", {"scanner: failed assert", 8, 0}},
      {"keyword as a name", "join(a, int)", {"scanner: failed assert", 9, 0}},
      {"number as a name", "join(a, 2b)", {"scanner: failed assert", 9, 0}},
      {"text as a name", "join(a, 'b')", {"scanner: failed assert", 9, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const parsed got = parse(c.line);
    EXPECT_EQ(got.names, c.want.names);
    EXPECT_EQ(got.column, c.want.column);
    EXPECT_EQ(got.warnings, c.want.warnings);
  }
}

TEST(Query, EveryBlockIsCheckedOnlyNamedOnesAreKept) {
  tables registry;
  warnings warned;
  // The join line leaves out `a`, whose table is erased again once its block is read.
  const std::string text = "join(b, result)\na(x int)\n1\n\nb(y int)\n2\n\nresult(z int)\n3\n";
  load_query(text, registry, warned);
  ASSERT_EQ(registry.size(), 2U);
  EXPECT_TRUE(registry.contains("b"));
  EXPECT_TRUE(registry.contains("result"));
  tables again;
  // Block `a` is not joined, yet its text value in an int column still fails the load.
  EXPECT_THROW(load_query("join(b)\na(x int)\n'1'\n\nb(y int)\n2\n", again, warned), error);
}

TEST(Query, ByteOrderMarkAndCarriageReturns) {
  tables registry;
  warnings warned;
  const std::string with_mark = "\xEF\xBB\xBFjoin(t)\nt(n int)\n1\n";
  EXPECT_EQ(load_query(with_mark, registry, warned).names, std::vector<std::string>{"t"});
  EXPECT_EQ(registry.at("t").row_count(), 1U);
  // The same `warned` serves the next load, so this zero makes front() below that load's first
  // warning.
  EXPECT_EQ(warned.count(), 0U);
  // Carriage returns alone: one line, and a warning at the first.
  const std::string old_mac = "join(t)\rt(n int)\r1\r";
  EXPECT_EQ(load_query(old_mac, registry, warned).names, std::vector<std::string>{"t"});
  ASSERT_GE(warned.count(), 1U);
  // "join(t)" takes bytes 0 to 6, so the first carriage return is at offset 7.
  EXPECT_EQ(warned.shown().front().where.at, old_mac.data() + 7);
}

}  // namespace
}  // namespace natjoin
