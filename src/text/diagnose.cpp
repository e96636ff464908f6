/*
 * Works out the likely cause behind a refused line and words it for the person who wrote the
 * input. refuse_value and refuse_type take the scanner where it stopped and end in a throw on
 * every path; the other public functions return text, empty when they recognise nothing. Where
 * several causes could fit, the first check that matches wins, so the order of the checks is part
 * of the behaviour. header_cause and join_line_cause recognise many cases by the exact wording of
 * `detail`, so rewording that message loses the explanation. Nothing is kept between calls, and
 * error positions are pointers into the text being read.
 */
#include "text/diagnose.h"

#include <algorithm>
#include <array>

#include "sys/error.h"
#include "text/characters.h"
#include "text/pasted.h"
#include "text/suggest.h"
#include "text/word_bytes.h"

namespace natjoin {
namespace {

// The kinds whose text is worth searching for a cause. Commas, parentheses and the end of the line
// are left out: refuse_value has branches of its own for them.
bool is_word(token_kind kind) {
  return kind == tok_ident || kind == tok_number || kind == tok_string || kind == tok_int ||
         kind == tok_char || kind == tok_join;
}

// What ends a word, as a person names it.
std::string_view ender_name(char c) {
  // Any byte but a space or a comma is called a parenthesis, so pass only a byte that ended a
  // word. Each name must begin with "a ", because quote_trap cuts those two bytes off.
  switch (c) {
    case ' ':
      return "a space";
    case ',':
      return "a comma";
    default:
      return "a parenthesis";
  }
}

// The explanation for a word that begins with a quote but is no text: the
// text was cut by a space, a comma or a parenthesis, or its quote is never
// closed on the line.
std::string quote_trap(std::string_view word, std::string_view rest) {
  // A text closed within the word, and more after it: 'ann';
  if (const std::size_t closed = word.find('\'', 1);
      closed != std::string_view::npos && closed + 1 < word.size()) {
    // For 'ann'; the search starts past the opening quote and finds the closing one at 4 of 6
    // bytes, so 'ann' and ; are shown apart. The text brings its own quotes, hence shown_bytes for
    // it and quoted for the remainder.
    return "the text " + shown_bytes(word.substr(0, closed + 1)) + " is followed by " +
           quoted(word.substr(closed + 1)) + ": only spaces and commas separate values";
  }
  // This must come before the code below, which reads rest.front().
  if (rest.empty()) return "the quote opened here is not closed before the end of the line";
  const std::size_t close = rest.find('\'');
  if (close == std::string_view::npos) {
    // Dropping the article turns "a comma" into "comma", to read "before the comma".
    return "the quote opened here is not closed before the " +
           std::string(ender_name(rest.front()).substr(2));
  }
  // Puts the cut text together again: the word 'ann and a rest of " lee', 10" close at 4, which
  // gives 'ann lee'.
  const std::string text = std::string(word) + std::string(rest.substr(0, close + 1));
  return "a text cannot hold a space, a comma or a parenthesis: " + shown_bytes(text) +
         " is cut at " + std::string(ender_name(rest.front()));
}

// The explanation for a word holding a byte that does not show at `odd`.
std::string invisible_trap(std::string_view word, std::size_t odd) {
  // `odd` must be the index of a byte that does not show, as first_invisible finds it; for another
  // byte invisible_name is empty and the message would lose its subject.
  const std::string what = invisible_name(word[odd]);
  const std::string_view before = word.substr(0, odd);
  std::string text = what;
  if (odd == 0) {
    // A word made of tabs and spaces alone comes from a line that looks empty but is read as a
    // row, so the message tells what does end a block.
    text += word.find_first_not_of(" \t") == std::string_view::npos
                ? " where a value belongs: a line holding a tab is a row; only an empty line or "
                  "a line of spaces ends a block"
                : " before a value: only spaces and commas separate values";
    return text;
  }
  // Two bytes at least, or a lone quote would count as both ends of a text. A whole text is shown
  // with its own quotes and not wrapped in a second pair.
  const bool a_text = before.size() >= 2 && before.front() == '\'' && before.back() == '\'';
  text += " after " + (a_text ? "the text " + shown_bytes(before) : quoted(before)) +
          ": only spaces and commas separate values";
  return text;
}

// The explanation for a word holding the slip `s` (text/characters.h) at
// `at`: what it is and what to type instead.
std::string slip_trap(std::string_view word, std::size_t at, const slip& s) {
  const std::string plain = plain_form(word);
  const std::string what = s.name;
  // With the slip at 0, plain[0] is the '-' it became and plain[1] is what followed it, so a
  // typographic minus before 61000 gives "-61000" and is explained as a sign, not as a character
  // to replace.
  if (s.plain == '-' && at == 0 && plain.size() > 1 && is_digit(plain[1])) {
    return what + " before a number: an int has no sign: its values are 0 to 2147483647";
  }
  if (s.plain == '\'' || s.plain == '"') {
    std::string text = what + (at == 0 ? " where a text begins" : " where a text ends") +
                       ": texts are written in plain single quotes";
    // The corrected text is offered only when the plain form ends as it begins: a typographic pair
    // around ann becomes 'ann' and yields ann, while one missing its closing quote gets the
    // general advice alone.
    if (plain.size() >= 2 && plain.back() == plain.front()) {
      text += ", as '" + shown_bytes(plain.substr(1, plain.size() - 2)) + "'";
    }
    return text;
  }
  // A space or a deleted character has no look of its own to point at, so the message places it by
  // what stands before it.
  if (s.plain == ' ' || s.plain == 0) {
    const std::string_view before = word.substr(0, at);
    const std::string where = at == 0 ? " before a value" : " after " + quoted(before);
    return what + where + ": " + s.fix;
  }
  return what + " in " + quoted(word) + ": " + s.fix;
}

// Why there is no value to be had: each row holds one in every column.
std::string no_null(bool int_column) {
  // The result starts with ": " to be appended directly. The empty text '' is suggested only for a
  // text column, since an int column takes no text at all.
  return std::string(": every row holds a value in every column (natjoin has no NULL: write ") +
         (int_column ? "a number)" : "a number, or a text such as '')");
}

// Whether a word is one that spreadsheets and databases write for a
// missing value.
bool missing_marker(std::string_view word) {
  // "\\n" is a backslash and an n, two characters, not a line break. "null" is not listed because
  // refuse_value handles it for columns of both types.
  constexpr std::array<std::string_view, 9> markers = {"n/a", "na", "nan", "none", "nil",
                                                       "-",   "?",  "\\n", "#n/a"};
  return std::any_of(markers.begin(), markers.end(),
                     [word](std::string_view m) { return same_but_case(word, m); });
}

// Whether a word starts as a comment does in other formats.
bool comment_start(std::string_view word) {
  return word.starts_with('#') || word.starts_with("--") || word.starts_with("//") ||
         word.starts_with("/*");
}

// The bytes of the currency sign that `word` begins with before a digit; 0
// for none.
std::size_t currency_sign(std::string_view word) {
  // The signs differ in length, so the size is returned for the caller to skip. The word must be
  // longer than the sign before the byte after it is read: "$5" gives 1, "$" alone gives 0.
  for (const std::string_view sign : {"$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5"}) {
    if (word.size() > sign.size() && word.starts_with(sign) && is_digit(word[sign.size()])) {
      return sign.size();
    }
  }
  return 0;
}

// The words SQL puts after a column's type, lower case.
constexpr std::array<std::string_view, 15> constraint_words = {
    "not",     "null",       "primary",  "unique",    "default",
    "key",     "references", "check",    "collate",   "constraint",
    "foreign", "identity",   "unsigned", "generated", "auto_increment"};

// The first word of `line`, up to a space or a parenthesis.
std::string_view first_word(std::string_view line) {
  // A tab ends the word too. When none of the three is found, npos makes substr take the whole
  // line.
  return line.substr(0, line.find_first_of(" (\t"));
}

// Whether `line` begins with the words of SQL that start a statement.
bool starts_as_sql(std::string_view line) {
  for (const std::string_view word : {"select", "with", "create", "insert", "drop", "alter"}) {
    if (same_but_case(first_word(line), word)) return true;
  }
  return false;
}

// Starts with ": " to follow an error's detail. header_cause and join_line_cause share it;
// refuse_value has a shorter wording that speaks of rows.
constexpr const char* no_sql =
    ": natjoin reads no SQL: its first line names the tables to join, as join(emp, dept), and "
    "each block is a header, as emp(name char(8), dept int), then one row of values a line";

// The types a column may have, and the words other languages use for them.
constexpr std::array<std::string_view, 12> int_words = {"integer", "bigint",  "smallint", "tinyint",
                                                        "int4",    "int8",    "int32",    "int64",
                                                        "number",  "numeric", "serial",   "long"};
constexpr std::array<std::string_view, 9> text_words = {
    "varchar", "text", "string", "str", "character", "varchar2", "nvarchar", "nchar", "char"};

// The type a word in a type's place was likely meant as, or empty.
std::string_view meant_type(std::string_view word) {
  // Known synonyms are tried first and the nearest spelling last, so "integer" is settled by the
  // list and closest_name only has to deal with misspellings.
  const auto spelled = [word](std::string_view other) { return same_but_case(word, other); };
  if (spelled("int") || std::any_of(int_words.begin(), int_words.end(), spelled)) return "int";
  if (std::any_of(text_words.begin(), text_words.end(), spelled)) return "char(N)";
  const std::array<std::string_view, 2> types = {"int", "char"};
  // `near` holds an index into `types`, so the order of that array decides the answer: 0 is int, 1
  // is char.
  if (const auto near = closest_name(word, types)) return *near == 0 ? "int" : "char(N)";
  return {};
}

}  // namespace

std::string invisible_name(char c) {
  // The named bytes are control bytes as well; without their cases they would fall through to the
  // escape wording below. A byte that shows gives an empty string.
  switch (c) {
    case '\t':
      return "a tab (\\t)";
    case '\r':
      return "a carriage return (\\r)";
    case '\0':
      return "a NUL byte (\\0)";
    default:
      break;
  }
  if (!shows(c)) return "a control byte (" + shown_byte(c) + ")";
  return {};
}

// Bytes from 0x80 up count as showing, so letters beyond ASCII pass, and so do slips such as a
// no-break space: first_slip has to look for those separately.
std::size_t first_invisible(std::string_view word) {
  const auto odd = std::find_if(word.begin(), word.end(), [](char c) { return !shows(c); });
  return odd == word.end() ? std::string_view::npos : static_cast<std::size_t>(odd - word.begin());
}

// `position` is the index of the value in its row. Under a header emp(name char(8), dept int), the
// word name at 0 or dept at 1 matches, but dept at 0 does not.
std::string repeated_names_cause(std::string_view text, std::size_t position,
                                 const row_block& block) {
  if (position >= block.columns.size()) return {};
  // Quotes are taken off so that 'name' matches the column as name does.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    text = text.substr(1, text.size() - 2);
  }
  if (text != block.columns[position]) return {};
  return ": this line repeats the column names of " + quoted(block.table) +
         " as a row, as a spreadsheet's first row holds them: the header names the columns "
         "once; remove this line";
}

// `detail` starts as the general message; a branch either appends to it or replaces it. `at` stays
// at scan.where() unless a branch knows the exact byte at fault. `first` restricts the checks that
// only make sense at the start of a row, and a value no branch recognises is refused with the
// general message.
void refuse_value(const scanner& scan, bool first, bool int_column, const row_block& block) {
  const char* at = scan.where();
  std::string detail = "expected a number or a quoted text, found " + scan.describe();
  std::size_t cause_at = 0;
  std::string cause;  // what a trap of pasted text or of a spreadsheet adds
  // In "500)" both searches give 3, so nothing but digits, points and commas stands before the
  // parenthesis; the last test rejects "()". This comes before the branch for SQL rows, which
  // would also match a (500) at the start of a line.
  if (scan.kind == tok_lparen && scan.rest().find(')') != std::string_view::npos &&
      scan.rest().find_first_not_of("0123456789.,") == scan.rest().find(')') &&
      scan.rest().find(')') > 0) {
    // (500): a negative number as accounts write it.
    detail += ": " + quoted("(" + std::string(scan.rest().substr(0, scan.rest().find(')') + 1))) +
              " is a negative number as accounts write it: an int has no sign: its values are 0 "
              "to 2147483647";
  } else if (first && scan.kind == tok_lparen && scan.rest().find(')') != std::string_view::npos) {
    // ('ann', 10), as SQL's VALUES writes a row.
    detail += ": a row is its values alone, without parentheses, as 'ann', 10";
  } else if (first && scan.text() == "\x1a" && scan.rest().empty()) {
    // Tested before the general branch for words, which would call this byte a control byte before
    // a value and not say where it comes from.
    detail = "an end-of-file mark (\\x1a, Ctrl-Z) as programs of DOS wrote one: remove it";
  } else if (first && is_word(scan.kind) &&
             (!(cause = pasted_row_start(scan.text(), scan.rest())).empty() ||
              (scan.kind == tok_ident &&
               !(cause = repeated_names_cause(scan.text(), 0, block)).empty()))) {
    // `cause` was filled inside the condition: pasted_row_start goes first, and the column names
    // are compared only if it returned nothing and the word is an identifier.
    detail += cause;
  } else if (is_word(scan.kind) && !(cause = pasted_in_value(scan.text(), cause_at)).empty()) {
    // Here `cause` is the whole message, not an addition, and the error moves `cause_at` bytes
    // into the word.
    at = scan.text().data() + cause_at;
    detail = std::move(cause);
  } else if (scan.kind == tok_comma || (scan.kind == tok_end && !first)) {
    // In "10,,20" the second comma stands where a value belongs; in "10," the line ends there. A
    // line that ends before its first value gets no such remark.
    detail += std::string(": a value is missing ") +
              (scan.kind == tok_comma ? "before this comma" : "after the last comma") +
              no_null(int_column);
  } else if (first && is_word(scan.kind) && comment_start(scan.text())) {
    detail += comment_line_cause(scan.text(), true);
  } else if (first && is_word(scan.kind) && starts_as_sql(scan.text())) {
    detail += ": natjoin reads no SQL: a row is its values alone, as 'ann', 10";
  } else if (is_word(scan.kind) && same_but_case(scan.text(), "null")) {
    detail = shown_bytes(scan.text()) + " is no value" + no_null(int_column);
  } else if (int_column && is_word(scan.kind) && missing_marker(scan.text())) {
    // Asked for int columns alone: in a text column an unquoted na may well be meant as a text,
    // and goes on to the advice about quotes below.
    detail = quoted(scan.text()) + " marks a missing value" + no_null(true);
  } else if (const std::size_t sign = currency_sign(scan.text()); sign > 0) {
    // The number shown stops at the first byte that is no digit, point or comma, so "$500/h"
    // advises 500.
    const std::string_view number = scan.text().substr(sign);
    detail = "a currency sign before a number: write the number alone, as " +
             shown_bytes(number.substr(0, number.find_first_not_of("0123456789.,")));
  } else if (is_word(scan.kind) && !scan.text().empty()) {
    const std::string_view word = scan.text();
    const std::size_t odd = first_invisible(word);
    std::size_t slipped = 0;
    const slip* s = first_slip(word, slipped);
    // When the word holds both, the earlier one is reported. `slipped` means something only when
    // `s` is not null, so that is tested first.
    if (odd != std::string_view::npos && (s == nullptr || odd < slipped)) {
      at = word.data() + odd;
      detail = invisible_trap(word, odd);
    } else if (s != nullptr) {
      at = word.data() + slipped;
      detail = slip_trap(word, slipped, *s);
    } else if (word.front() == '\'') {
      detail = quote_trap(word, scan.rest());
    } else if (word.back() == '\'' && word.find('\'') == word.size() - 1) {
      // The only quote is the last byte, as in ann', where find gives 3 and the size is 4; the
      // text is shown as 'ann'.
      detail += ": a text begins with a quote as it ends, as '" +
                shown_bytes(word.substr(0, word.size() - 1)) + "'";
    } else if (word.front() == '"') {
      // The size test keeps a lone double quote from counting as both the opening and the closing
      // one.
      detail =
          word.size() >= 2 && word.back() == '"'
              ? "texts take single quotes: '" + shown_bytes(word.substr(1, word.size() - 2)) + "'"
              : "texts take single quotes ('...'), not double quotes";
    } else if ((word.front() == '-' || word.front() == '+') && word.size() > 1 &&
               is_digit(word[1])) {
      detail = "an int has no sign: its values are 0 to 2147483647";
    } else if (scan.kind == tok_ident && scan.rest().starts_with('(') && word == block.table) {
      // Must stand before the next branch, which matches an identifier followed by '(' whatever
      // its name; only here is it known to be this block's own header.
      detail = "this line repeats the header of the block " + quoted(word) +
               " among its rows: a block has one header, above its rows; remove this line";
    } else if (scan.kind == tok_ident && scan.rest().starts_with('(')) {
      // Reached when the blank line between two blocks is absent: the next block's header is then
      // read as a row of this one.
      detail = quoted(word) +
               " and '(' look like the header of a block, but a block ends only at an empty "
               "line or a line of spaces: this line is a row of the block before";
    } else if (scan.kind == tok_ident && int_column) {
      detail += ": the column is int, and holds numbers alone (0 to 2147483647)";
    } else if (scan.kind == tok_ident) {
      detail += ": a text is written in single quotes, as '" + shown_bytes(word) + "'";
    }
  }
  throw error(msg::syntax_error, at, std::move(detail));
}

// `name` must be a view into the text being read, since the error's position is computed from its
// data(). With `typed` false the name itself is searched first, as a separator that is not a plain
// space ends up inside it; with `typed` true, a following identifier is explained as a constraint,
// a wrong separator or a missing comma.
void refuse_type(const scanner& scan, bool typed, std::string_view name) {
  // A name and its type with a tab between them read as one name.
  if (const std::size_t tab = name.find('\t');
      tab != std::string_view::npos && tab > 0 && !typed &&
      (name.substr(tab + 1) == "int" || name.substr(tab + 1) == "char")) {
    throw error(msg::failed_expect, name.data() + tab,
                "a tab (\\t) after the column name " + quoted(name.substr(0, tab)) +
                    ": a column's name and its type are separated by a space");
  }
  // A name and its type pasted with a slip between them read as one name.
  std::size_t in_name = 0;
  if (const slip* s = first_slip(name, in_name); s != nullptr && !typed) {
    throw error(msg::failed_expect, name.data() + in_name,
                slip_trap(name, in_name, *s) + " in a header");
  }
  std::string detail = "expected ',' or ')' after a column, found " + scan.describe();
  if (typed && scan.kind == tok_ident && !scan.text().empty()) {
    const std::string_view word = scan.text();
    const auto spelled = [word](std::string_view other) { return same_but_case(word, other); };
    if (std::any_of(constraint_words.begin(), constraint_words.end(), spelled)) {
      // The constraint, up to the next column or the header's end.
      const std::string_view rest = scan.rest();
      // Spans from the word to the next ',' or ')', so "not null, name" gives "not null". The
      // pointer difference needs `word` and `rest` to lie in the same text, and min turns an npos
      // into the end of the line.
      const std::string_view constraint(word.data(),
                                        static_cast<std::size_t>(rest.data() - word.data()) +
                                            std::min(rest.size(), rest.find_first_of(",)")));
      std::string_view shown = constraint;
      while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
      detail = quoted(shown) +
               " is a constraint as SQL writes it: a column here is a name and a type alone; "
               "remove it";
    } else if (word.front() == ';' || word.front() == '|') {
      detail += std::string(": columns are separated by commas, not '") + word.front() + "'";
    } else {
      detail +=
          ": a comma is missing before " + quoted(word) + " (columns are separated by commas)";
    }
    throw error(msg::failed_expect, scan.where(), std::move(detail));
  }
  if (is_word(scan.kind) && !scan.text().empty()) {
    const std::string_view word = scan.text();
    const std::size_t odd = first_invisible(word);
    if (odd != std::string_view::npos) {
      throw error(msg::failed_expect, word.data() + odd,
                  invisible_trap(word, odd) + " in a header");
    }
    std::size_t slipped = 0;
    if (const slip* s = first_slip(word, slipped)) {
      throw error(msg::failed_expect, word.data() + slipped,
                  slip_trap(word, slipped, *s) + " in a header");
    }
    detail = "unknown type " + quoted(word) + ": the types are int and char(N)";
    const std::string_view meant = meant_type(word);
    std::string_view after = scan.rest();
    // With nothing but spaces left, find gives npos and min removes them all; remove_prefix must
    // not be given more than the size.
    after.remove_prefix(std::min(after.find_first_not_of(' '), after.size()));
    // The size is compared before after[3] is read. Asking whether that byte ends a word keeps a
    // longer word that merely begins with "int" from counting as the type.
    const bool type_follows =
        after.starts_with("char(") ||
        (after.starts_with("int") && (after.size() == 3 || ends_word(after[3])));
    if (meant.empty() && type_follows && !typed) {
      // "emp id int": a name of two words.
      detail =
          "a column name holds no space: " + quoted(std::string(name) + " " + std::string(word)) +
          " reads as the name " + quoted(name) + " and the type " + quoted(word) +
          "; write the name as one word, as " + quoted(std::string(name) + "_" + std::string(word));
    } else if (!meant.empty()) {
      detail += "; did you mean " + std::string(meant) + "?";
    }
  }
  throw error(msg::failed_expect, scan.where(), std::move(detail));
}

std::string row_size_cause(std::string_view line, bool too_many) {
  // The bytes outside texts, where separators stand.
  std::string outside;
  bool in_text = false;
  for (const char c : line) {
    if (c == '\'') in_text = !in_text;
    // `outside` keeps the length of `line`, with texts and their quotes turned into spaces, so an
    // index found in one is valid in the other and a comma inside a text is not seen.
    outside += in_text || c == '\'' ? ' ' : c;
  }
  if (too_many) {
    // digits, a comma, three digits: "61,000".
    for (std::size_t k = 1; k + 3 < outside.size(); ++k) {
      if (outside[k] != ',' || !is_digit(outside[k - 1])) continue;
      if (!is_digit(outside[k + 1]) || !is_digit(outside[k + 2]) || !is_digit(outside[k + 3]))
        continue;
      // A fourth digit rules out a thousands group: 61,0000 is passed over.
      if (k + 4 < outside.size() && is_digit(outside[k + 4])) continue;
      std::size_t first = k - 1;
      while (first > 0 && is_digit(outside[first - 1])) --first;
      // For "'ann', 61,000" the comma is at k = 9 and the digits before it start at 7, so 6 bytes
      // from there give "61,000", and without its comma 61000.
      const std::string_view number = line.substr(first, k + 4 - first);
      std::string plain(number);
      plain.erase(std::remove(plain.begin(), plain.end(), ','), plain.end());
      return "; " + quoted(number) + " reads as two numbers: write a number without a " +
             "thousands separator, as " + plain;
    }
    // digits, a comma, one or two digits, no space: "1,5", a decimal comma.
    for (std::size_t k = 1; k + 1 < outside.size(); ++k) {
      if (outside[k] != ',' || !is_digit(outside[k - 1]) || !is_digit(outside[k + 1])) continue;
      std::size_t last = k + 1;
      while (last < outside.size() && is_digit(outside[last])) ++last;
      // Three or more digits after the comma are no decimal part here, and a comma right behind
      // them means a list. In 10,20,30 the first comma is passed over for this reason and the
      // second by the look backwards below.
      if (last - k - 1 > 2 || (last < outside.size() && outside[last] == ',')) continue;
      std::size_t first = k - 1;
      while (first > 0 && is_digit(outside[first - 1])) --first;
      if (first > 0 && outside[first - 1] == ',') continue;  // one of a list: 10,20,30
      return "; " + quoted(line.substr(first, last - first)) +
             " reads as two numbers: a comma separates values, and an int has no decimal "
             "comma (nor any fraction)";
    }
    return {};
  }
  // A row with too few values may use another separator. Searching `outside` leaves a text such as
  // 'a;b' out of it.
  for (const char c : {';', '|'}) {
    if (outside.find(c) != std::string::npos) {
      return std::string("; only commas separate values, not '") + c + "'";
    }
  }
  return {};
}

std::string header_cause(std::string_view line, std::string_view detail) {
  if (std::string pasted = pasted_header(line); !pasted.empty()) return pasted;
  // The length is given because a view made from the bare literal would stop at the NUL and be
  // empty.
  if (line == std::string_view("\0", 1)) {
    return ": a NUL byte (\\0) where an empty line belongs: the file's lines end in NUL bytes; "
           "remove them (tr -d '\\000' does)";
  }
  if (std::string cause = comment_line_cause(line, false); !cause.empty()) return cause;
  if (starts_as_sql(line)) return no_sql;
  // Leaves out lines that begin with a quote or a digit: those look like rows of values, and the
  // advice about a CSV header would mislead.
  const bool named =
      !line.empty() && line.front() != '\'' && (line.front() < '0' || line.front() > '9');
  if (named && line.find(',') != std::string_view::npos &&
      line.find('(') == std::string_view::npos) {
    return ": this line looks like a header of CSV: a block's header names the table and gives "
           "each column a type, as emp(name char(8), dept int)";
  }
  // The same detail can come from empty parentheses, so the line itself must show a comma before
  // the ')' for this advice.
  if (detail == "expected a column name, found ')'" &&
      (line.find(",)") != std::string_view::npos || line.find(", )") != std::string_view::npos)) {
    return ": remove the comma before ')'";
  }
  if (detail == "expected '(' after the table name, found the end of the line") {
    return ": a header names its columns between parentheses on its own line, as emp(name "
           "char(8), dept int)";
  }
  if (detail.starts_with("expected '(' after 'char'")) return ": char takes its width, as char(8)";
  // Must come before the next check, whose shorter prefix also matches a width that begins with
  // '-'.
  if (detail.starts_with("expected the width N of char(N), found '-")) {
    return ": a width has no sign: it is the most bytes a text of the column holds, as char(8)";
  }
  if (detail.starts_with("expected the width N of char(N), found '")) {
    return ": N stands for the width, the most bytes a text of the column holds: write a number, "
           "as char(8)";
  }
  if (detail.starts_with("expected a column name, found the number ") ||
      detail.starts_with("expected a table name, found the number ")) {
    return ": a name cannot begin with a digit, which begins a number: begin it with a letter or "
           "'_'";
  }
  if (detail == "expected '(' after the table name, found '='" ||
      detail == "expected '(' after the table name, found ':'") {
    return ": the columns follow the table name directly, between parentheses, as emp(name "
           "char(8), dept int)";
  }
  if (detail.starts_with("expected '(' after the table name")) {
    // A full-width parenthesis, read as a letter of the name.
    const std::string_view name = line.substr(0, line.find(' '));
    // slip_remark begins with "; it holds"; cutting off "; it" lets the remark continue the
    // sentence after the table name.
    if (std::string remark = slip_remark(name); !remark.empty()) {
      return "; the table name " + quoted(name) + remark.substr(std::string_view("; it").size());
    }
  }
  return {};
}

// Whether `word` is one of SQL's words for a join.
bool sql_join_word(std::string_view word) {
  for (const std::string_view w :
       {"natural", "join", "inner", "outer", "left", "right", "cross", "on", "using"}) {
    if (same_but_case(word, w)) return true;
  }
  return false;
}

// `at` must point into `line`. When it equals line.data() the first word was refused, and only
// then are the checks on the keyword and on SQL made.
std::string join_line_cause(std::string_view line, const char* at, std::string_view detail) {
  const std::string_view word = first_word(line);
  // A no-break space before join becomes a plain space in plain_form, so leading spaces are erased
  // before the comparison. The remark is given only if the word was meant as join.
  if (std::string plain = plain_form(word); at == line.data() && plain != word) {
    plain.erase(0, plain.find_first_not_of(' '));
    if (plain.starts_with("join")) return slip_remark(word);
  }
  if (at == line.data() && same_but_case(word, "join")) {
    return ": the keyword is written in lower case, as join(...)";
  }
  if (at == line.data() && starts_as_sql(line)) return no_sql;
  // first_word stops at a space or '(' but not at other brackets, so join[emp, dept] gives
  // "join[emp,", whose byte 4 is the bracket. The size test guards that index.
  if (at == line.data() && word.size() > 4 && word.starts_with("join") &&
      (word[4] == '[' || word[4] == '{' || word[4] == '<')) {
    return ": the names go between parentheses, not brackets, as join(emp, dept)";
  }
  // The offset skips the first word and one separator; min keeps it within the line, since substr
  // throws on a start past the end.
  if (at == line.data()) {
    // "emp NATURAL JOIN dept": a join as SQL writes it.
    const std::string_view second = first_word(line.substr(std::min(line.size(), word.size() + 1)));
    if (sql_join_word(second)) {
      return ": natjoin reads no SQL: its first line names the tables to join, as join(emp, dept)";
    }
  }
  if (detail.starts_with("expected '(' after 'join'")) {
    return ": the names go between parentheses, as join(emp, dept)";
  }
  if (detail == "expected a table name, found ')'") return ": remove the comma before ')'";
  if (detail == "expected a table name, found 'join'") {
    return ": a join line does not nest: it names the tables in the order they are joined, as "
           "join(emp, dept, proj), and the join so far as result";
  }
  if (detail.starts_with("expected a table name, found the text ")) {
    return ": a table name takes no quotes, as join(emp, dept)";
  }
  if (detail == "expected a table name, found the end of the line") {
    return ": the join line ends after a comma: the join line is one line, with every name and "
           "the ')' that closes it";
  }
  if (detail == "expected ',' or ')' after a table name, found the end of the line") {
    return ": the join line ends before its ')': close it, as join(emp, dept) (the join line is "
           "one line)";
  }
  // Must come before the missing-comma check, which matches the same detail: in "join(emp natural
  // join dept)" the word at `at` is natural, and a comma would not be the remedy.
  if (detail.starts_with("expected ',' or ')' after a table name") && at > line.data() &&
      sql_join_word(first_word(line.substr(static_cast<std::size_t>(at - line.data()))))) {
    return ": natjoin reads no SQL: table names are separated by commas, as join(emp, dept)";
  }
  if (detail.starts_with("expected ',' or ')' after a table name") && at > line.data()) {
    // The name before: does it end in another separator?
    std::string_view before = line.substr(0, static_cast<std::size_t>(at - line.data()));
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    // For "join(emp; dept)" refused at dept, what precedes it, less its spaces, ends in ';'.
    if (!before.empty() && (before.back() == ';' || before.back() == '|')) {
      return std::string(": table names are separated by commas, not '") + before.back() + "'";
    }
    return ": a comma is missing between two table names";
  }
  return {};
}

// `text` comes with its quotes, so fewer than two bytes cannot be one. '10' is advised as 10; a
// text that is neither empty nor all digits gets no remark.
std::string text_for_int_cause(std::string_view text) {
  if (text.size() < 2) return {};
  const std::string_view inside = text.substr(1, text.size() - 2);
  // Must precede the digit check, as all_of is true for an empty range and would advise writing
  // nothing.
  if (inside.empty()) {
    return ": an empty text marks no missing value" + no_null(true);
  }
  if (std::all_of(inside.begin(), inside.end(), is_digit)) {
    return ": a number is written without quotes, as " + std::string(inside);
  }
  return {};
}

std::string comment_line_cause(std::string_view line, bool row) {
  std::string_view rule = line;
  while (!rule.empty() && rule.back() == ' ') rule.remove_suffix(1);
  // Tested before comment_start because "---" also begins as a comment does. Trailing spaces are
  // already gone, at least three equal bytes are needed, and a longer rule is shown by its first
  // three.
  if (rule.size() >= 3 && rule.find_first_not_of(rule.front()) == std::string_view::npos &&
      (rule.front() == '-' || rule.front() == '*' || rule.front() == '_' || rule.front() == '=')) {
    return ": a rule (" + std::string(rule.substr(0, 3)) +
           ") as Markdown or a document draws one between parts: an empty line alone separates "
           "blocks; remove it";
  }
  if (!comment_start(line)) return {};
  // `row` only picks the wording: refuse_value passes true, header_cause false.
  return std::string(": natjoin has no comments, and this line is read as ") +
         (row ? "a row of the block" : "a block's header") + "; remove it";
}

// Returns a full sentence with no leading ": ", unlike the causes above, and is empty for a name
// with nothing odd. For name: with the type char(8) it suggests 'name char(8)'; a lone ":" is not
// matched, as nothing would be left of the name.
std::string odd_column_name(std::string_view name, std::string_view type) {
  if (name.size() > 1 && name.back() == ':') {
    return "the column name " + quoted(name) + " ends in ':', which is part of it: " +
           "a column is its name, a space and its type, as '" +
           shown_bytes(name.substr(0, name.size() - 1)) + " " + std::string(type) + "'";
  }
  if (name.find('"') != std::string_view::npos) {
    return "the column name " + quoted(name) +
           " holds '\"', which is part of it: names take no quotes";
  }
  return {};
}

}  // namespace natjoin
