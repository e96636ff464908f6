// The row lines most files hold, read without the scanner.
//
// A plain row is each value as its column's type asks, a run of digits or
// a quoted text, with commas between and spaces around them. The scanner
// reads such a line to the same values, one token at a time; read here in
// one pass with no token kept, fk's tables (1M and 1k rows) loaded in
// 42 ms instead of 58, strkey's (1M and 250k) in 34 instead of 42 (in
// process, one thread, the least of 8 runs of best of 15; the loads also
// write every value by row into columns sized ahead). A line that is
// anything else (a number with more after its digits, one that may not fit
// an int, a value of the other type, a missing or extra value) goes to the
// scanner, which reads it to the same values or to the warning or error it
// holds.
#ifndef NATJOIN_TEXT_PLAIN_ROW_H_
#define NATJOIN_TEXT_PLAIN_ROW_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "model/values.h"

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
  const auto ends_word = [](char c) { return c == ' ' || c == ',' || c == '(' || c == ')'; };
  for (std::size_t k = 0; k < targets.size();) {
    while (p != end && *p == ' ') ++p;
    const char* const word = p;
    while (p != end && !ends_word(*p)) ++p;
    const auto length = static_cast<std::size_t>(p - word);
    const column_target& target = targets[k];
    if (target.numbers != nullptr) {
      // Up to nine digits always fit; longer numbers are the scanner's.
      if (length == 0 || length > 9) return false;
      std::int32_t value = 0;
      for (const char* d = word; d != p; ++d) {
        const auto digit = static_cast<unsigned>(*d - '0');
        if (digit > 9) return false;
        value = value * 10 + static_cast<std::int32_t>(digit);
      }
      target.int_values[row] = value;
    } else {
      if (length == 0 || *word != '\'' || p[-1] != '\'') return false;
      const std::string_view text =
          length < 2 ? std::string_view{} : std::string_view(word + 1, length - 2);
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
