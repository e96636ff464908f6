// The row lines most files hold, read without the scanner.
//
// A plain row is each value as its column's type asks, a run of digits or
// a quoted text, with commas between and spaces around them. The scanner
// reads such a line to the same values, one token at a time; read here in
// one pass with no token kept, which is most of every large table's load
// (figures in doc/performance.md). A line that is
// anything else (a number with more after its digits, one that may not fit
// an int, a value of the other type, a missing or extra value) goes to the
// scanner, which reads it to the same values or to the warning or error it
// holds.
//
// A number's digits are read in the pass that finds its end, and a text's
// end is looked for eight bytes at a time, so that a value is read once.
#ifndef NATJOIN_TEXT_PLAIN_ROW_H_
#define NATJOIN_TEXT_PLAIN_ROW_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "model/values.h"
#include "text/word_bytes.h"

namespace natjoin {

// A column being filled by row, with where its values go.
struct column_target {
  ints* numbers;             // an int column, or null
  std::int32_t* int_values;  // its values, once it has its length
  strings* texts;            // a text column, or null
};

// Sets row `row` of `targets` from `line` and returns true when the line
// is a plain row of targets.size() values; otherwise returns false, having
// perhaps set some of the row's values. Threads may read rows of their own
// at once.
inline bool read_plain_row(std::string_view line, std::span<const column_target> targets,
                           std::size_t row) {
  const char* p = line.data();
  const char* const end = p + line.size();
  for (std::size_t k = 0; k < targets.size();) {
    while (p != end && *p == ' ') ++p;
    const char* const word = p;
    const column_target& target = targets[k];
    if (target.numbers != nullptr) {
      // Up to nine digits always fit; longer numbers are the scanner's, as
      // is a word with anything else in it.
      // (A tenth digit wraps the unsigned sum around, but then the number
      // is not taken.)
      std::uint32_t value = 0;
      for (; p != end && p - word < 10; ++p) {
        const auto digit = static_cast<unsigned>(*p - '0');
        if (digit > 9) break;
        value = value * 10 + digit;
      }
      const auto length = p - word;
      if (length == 0 || length > 9 || (p != end && !ends_word(*p))) return false;
      target.int_values[row] = static_cast<std::int32_t>(value);
    } else {
      // A text ends at its second quote, where its word ends too; a quote
      // within a text is the scanner's, which warns of an escape it holds.
      // A lone quote is an empty text, as the scanner reads it.
      if (p == end || *p != '\'') return false;
      const char* const close = word_or_quote_end(p + 1, end);
      std::string_view text;
      if (close != end && *close == '\'') {
        p = close + 1;
        if (p != end && !ends_word(*p)) return false;
        text = std::string_view(word + 1, static_cast<std::size_t>(close - word - 1));
      } else if (close == word + 1) {
        p = close;
      } else {
        return false;
      }
      if (!target.texts->try_set_view(row, text)) return false;
    }
    while (p != end && *p == ' ') ++p;
    if (++k == targets.size()) return p == end;
    if (p == end || *p != ',') return false;
    ++p;
  }
  return false;  // no columns: every row line is an error
}

}  // namespace natjoin

#endif  // NATJOIN_TEXT_PLAIN_ROW_H_
