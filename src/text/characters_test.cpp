#include "text/characters.h"

#include <gtest/gtest.h>

#include <string>

namespace natjoin {
namespace {

// How bytes are shown in a message, and how many columns of a terminal
// they take there.
TEST(Characters, AreShownAsATerminalShowsThem) {
  const struct {
    std::string bytes, shown;
    std::size_t columns;
  } cases[] = {
      {"dept", "dept", 4},
      {"M\xc3\xbcller", "M\xc3\xbcller", 6},  // one column for a letter of two bytes
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 4},  // two for a wide one
      {"e\xcc\x81", "e\xcc\x81", 1},                                // none for a combining accent
      {"M\xfcller", "M\\xfcller", 9},                               // no part of a UTF-8 character
      {"\xc0\xaf", "\\xc0\\xaf", 8},                                // an overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", 12},                      // a surrogate
      {"\xe2\x82", "\\xe2\\x82", 8},                                // cut short
      {"\xe2\x80\x8b"
       "dept",
       "\\u200bdept", 10},         // a zero-width space
      {"\xc2\xa0", "\\u00a0", 6},  // a no-break space
      {"\xc2\x85", "\\u0085", 6},  // a control character
      {"a\tb\x01", "a\\tb\\x01", 8},
      {"d\xd0\xb5pt", "d\\u0435pt", 9},  // a Cyrillic e among Latin letters
      {"\xd0\xbe\xd1\x82\xd0\xb4\xd0\xb5\xd0\xbb", "\xd0\xbe\xd1\x82\xd0\xb4\xd0\xb5\xd0\xbb",
       5},  // a Cyrillic word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(shown_bytes(c.bytes), c.shown);
    // The columns of the text shown, as the quoted line's caret counts them.
    const std::string shown_text = shown_bytes(c.bytes);
    std::size_t columns = 0;
    for (std::size_t k = 0; k < shown_text.size();) {
      const shown_char shown = show_first(std::string_view(shown_text).substr(k));
      columns += shown.columns;
      k += shown.length;
    }
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(shown_bytes(shown_bytes(c.bytes)), c.shown);  // showing twice changes nothing
  }
}

// A long name or text is cut between characters to a message's length,
// however many bytes or escapes it holds; one just over the limit is shown
// whole rather than cut for three dots.
TEST(Characters, LongTextsAreCutBetweenCharacters) {
  const std::string zero_width = "\xe2\x80\x8b";
  std::string spaces;
  for (int k = 0; k < 100000; ++k) spaces += zero_width;
  std::string letters;
  for (int k = 0; k < 100; ++k) letters += "\xc3\xbc";  // two bytes a character
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {std::string(43, 'x'), std::string(43, 'x')},
      {std::string(44, 'x'), std::string(40, 'x') + "..."},
      {std::string(100000, 'x'), std::string(40, 'x') + "..."},
      {"d" + spaces, "d" +
                         [] {
                           std::string six;
                           for (int k = 0; k < 6; ++k) six += "\\u200b";
                           return six;
                         }() +
                         "..."},
      {letters, [&] { return letters.substr(0, 40) + "..."; }()},
      {"x" + letters, [&] { return "x" + letters.substr(0, 38) + "..."; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string shown = shown_bytes(c.bytes);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), longest_shown + 3);
    EXPECT_EQ(shown_bytes(shown), shown);  // showing twice changes nothing
  }
}

// The characters that slip into pasted text: found, named, and made plain.
TEST(Characters, SlipsAreNamedAndMadePlain) {
  const struct {
    std::string bytes;
    const char* name;  // of the first slip; null for none
    std::size_t at;
    std::string plain;
  } cases[] = {
      {"dept", nullptr, 0, "dept"},
      {"\xe2\x80\x8b"
       "dept",
       "a zero-width space (U+200B)", 0, "dept"},
      {"ann\xc2\xa0", "a no-break space (U+00A0)", 3, "ann "},
      {"\xe2\x80\x98"
       "ann\xe2\x80\x99",
       "a typographic quote (U+2018)", 0, "'ann'"},
      {"\xe2\x88\x92"
       "61000",
       "a minus sign (U+2212)", 0, "-61000"},
      {"M\xc3\xbcller", nullptr, 0, "M\xc3\xbcller"},  // a letter beyond ASCII is none
      {"M\xfcller", nullptr, 0, "M\xfcller"},          // nor is a byte of another encoding
      {"d\xd0\xb5pt", "a Cyrillic letter (U+0435) that looks like e", 1, "dept"},
      {"\xd0\xbe\xd1\x82\xd0\xb4\xd0\xb5\xd0\xbb", nullptr, 0,
       "\xd0\xbe\xd1\x82\xd0\xb4\xd0\xb5\xd0\xbb"},  // a Cyrillic word: none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown_bytes(c.bytes));
    std::size_t at = 0;
    const slip* found = first_slip(c.bytes, at);
    if (c.name == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->name, c.name);
      EXPECT_EQ(at, c.at);
    }
    EXPECT_EQ(plain_form(c.bytes), c.plain);
  }
}

TEST(Characters, FirstByteOfAnotherEncodingIsFound) {
  EXPECT_EQ(first_non_utf8("M\xc3\xbcller"), std::string_view::npos);
  EXPECT_EQ(first_non_utf8("'M\xfcller'"), 2U);
  EXPECT_EQ(first_non_utf8("ok \xf0\x9f\x98\x80 \xff"), 8U);
}

}  // namespace
}  // namespace natjoin
