/*
 * Pins down how a line is cut into tokens and what the current token then yields. One helper runs
 * a scanner to its end and flattens the tokens into strings, so a table can compare whole
 * sequences; the other tests step a scanner by hand and check its state between calls. Scanners
 * only view their text, so each is used while its literal or table string is alive. Failures are
 * checked by what() alone.
 */
#include "text/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/error.h"

namespace natjoin {
namespace {

// "kind:text" for words, the kind alone for punctuation and the end.
std::vector<std::string> tokens(std::string_view line) {
  // Indexed by token_kind, so the order must follow the enum's values 0 to 9.
  static const char* const names[] = {"join", "int",    "char",  "(",      ")",
                                      ",",    "number", "ident", "string", "end"};
  std::vector<std::string> out;
  scanner scan(line);
  // The bound ends the loop even if tok_end never comes.
  for (int guard = 0; guard < 50; ++guard) {
    std::string t = names[scan.kind];
    // Relies on number, ident and string having adjacent values, 6 to 8.
    if (scan.kind >= tok_number && scan.kind <= tok_string) t += ":" + std::string(scan.text());
    out.push_back(t);
    if (scan.kind == tok_end) break;
    scan.next();
  }
  return out;
}

TEST(Scanner, CutsLinesIntoTokens) {
  const struct {
    // A std::string, so that the line with a NUL byte keeps its length of 3.
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"end"}},
      {"   ", {"ident:", "end"}},
      {"join(a, b)", {"join", "(", "ident:a", ",", "ident:b", ")", "end"}},
      {"x(y)", {"ident:x", "(", "ident:y", ")", "end"}},
      {"12abc 007", {"number:12abc", "number:007", "end"}},
      {"-5 +5", {"ident:-5", "ident:+5", "end"}},
      {"'5' ' ''", {"string:'5'", "string:'", "string:''", "end"}},
      {"'a b'", {"ident:'a", "ident:b'", "end"}},
      {"'it's'", {"string:'it's'", "end"}},
      {"JOIN Char int5 join int char",
       {"ident:JOIN", "ident:Char", "ident:int5", "join", "int", "char", "end"}},
      {"a\tb \t5 5int 1'", {"ident:a\tb", "ident:\t5", "number:5int", "number:1'", "end"}},
      {"'join'", {"string:'join'", "end"}},
      {"a\r", {"ident:a\r", "end"}},
      {std::string("a\0b", 3), {std::string("ident:a\0b", 9), "end"}},
      {"x  ", {"ident:x", "ident:", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(tokens(c.line), c.want);
  }
}

TEST(Scanner, TextKeepsTheLastWord) {
  scanner scan("ab(,");
  scan.next();  // (
  EXPECT_EQ(scan.text(), "ab");
  scan.next();  // ,
  scan.next();  // end
  EXPECT_EQ(scan.kind, tok_end);
  EXPECT_EQ(scan.text(), "ab");
  scan.next();
  EXPECT_EQ(scan.kind, tok_end);
  // "(" stores no word, so the empty text shows that set_input() itself cleared "ab".
  scan.set_input("(x");
  EXPECT_EQ(scan.text(), "");
}

TEST(Scanner, NumberTakesTheLeadingDigits) {
  const struct {
    std::string word;
    std::int32_t want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"12abc", 12},
      {"2147483647", 2147483647},
      {"0000000000000002147483647", 2147483647},
      {"2147483647x9", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(scanner(c.word).number(), c.want);
  }
  // For 2147483648 the value is 214748364 when the digit 8 comes; (2147483647 - 8) / 10 is
  // 214748363, which is less, so it throws before multiplying. A last digit 7 gives 214748364 and
  // passes.
  for (const char* word : {"2147483648", "99999999999999999999", "21474836470"}) {
    SCOPED_TRACE(word);
    try {
      (void)scanner(word).number();
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_STREQ(e.what(), "scanner: number out of range");
    }
  }
}

TEST(Scanner, StringValueDropsTheQuotes) {
  EXPECT_EQ(scanner("'abc'").string_value(), "abc");
  EXPECT_EQ(scanner("'").string_value(), "");
  EXPECT_EQ(scanner("''").string_value(), "");
  EXPECT_EQ(scanner("'it's'").string_value(), "it's");
}

TEST(Scanner, ExpectAndAssertFailWithoutConsuming) {
  scanner scan("a, b");
  EXPECT_FALSE(scan.accept(tok_comma));
  EXPECT_EQ(scan.kind, tok_ident);
  try {
    scan.expect(tok_lparen);
    ADD_FAILURE();
  } catch (const error& e) {
    EXPECT_STREQ(e.what(), "scanner: failed expect");
  }
  try {
    scan.assert_kind(tok_number);
    ADD_FAILURE();
  } catch (const error& e) {
    EXPECT_STREQ(e.what(), "scanner: failed assert");
  }
  EXPECT_EQ(scan.kind, tok_ident);
  EXPECT_EQ(scan.text(), "a");
  // Matches this time, so it moves on to the comma, which accept() then passes to reach "b".
  scan.expect(tok_ident);
  EXPECT_TRUE(scan.accept(tok_comma));
  EXPECT_EQ(scan.text(), "b");
}

}  // namespace
}  // namespace natjoin
