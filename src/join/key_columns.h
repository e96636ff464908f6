// The key columns of a join step, their type clash, and key equality: how
// rows of two tables compare on their common columns.
//
// Columns are matched by name alone. Two rows agree on a common column when
// the values are equal: integers as integers, texts byte by byte (declared
// widths play no part). A common column that holds integers on one side and
// texts on the other is a type clash: comparing a row pair there fails with
// "chars: Type error" when the left column holds integers and with
// "ints: Type error" when it holds texts. Pairs are compared column by column
// in name order and stop at the first column that differs, so a pair reaches
// the clash only when it agrees on every common column before it.
//
// Here `key_choice` applies that rule, for the plan of a fold
// (fold_plan.cpp); `throw_clash` tells a pair that reaches a clash, and
// `same_key` and `same_key_by_image` compare two keys for the index.
#ifndef NATJOIN_JOIN_KEY_COLUMNS_H_
#define NATJOIN_JOIN_KEY_COLUMNS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "join/key_image.h"
#include "model/table.h"
#include "sys/error.h"

namespace natjoin {

// The columns a row key is made of, one view per key column.
using key_columns = std::vector<column_view>;

// The columns a step compares rows on, one per key column on each side.
struct matcher {
  key_columns left_keys;
  key_columns right_keys;
};

// Chooses a step's key columns from its common columns, taken in name
// order: each is a key up to the first whose sides hold different kinds of
// values, the step's type clash; no column after it is, since a pair of
// rows is compared there only when it agrees on every key before it.
class key_choice {
 public:
  enum class role { key, clash, past_clash };

  // What the next common column is, given whether each side holds texts.
  role take(bool left_texts, bool right_texts) {
    if (clash_message_ != nullptr) return role::past_clash;
    if (left_texts == right_texts) return role::key;
    clash_message_ = left_texts ? msg::ints_type_error : msg::chars_type_error;
    return role::clash;
  }
  // What a pair of rows that reaches the clash fails with: "chars: Type
  // error" where the left column holds integers, "ints: Type error" where
  // it holds texts; null before a clash.
  const char* clash_message() const { return clash_message_; }

 private:
  const char* clash_message_ = nullptr;
};

// A pair of rows that reached a type clash, as its error tells it.
struct clash_meeting {
  const char* message;        // "chars: Type error" or "ints: Type error"
  std::string_view column;    // as the right operand declares it
  const char* left_declared;  // the name in the left operand's header
  std::string left_type;
  std::string right_type;
  std::string left;  // the operands, as messages name them
  std::string right;
  // The rows, counted from 0; a row of an operand that a block holds (its
  // header line at `*_block`; null for the join so far) is shown with its
  // line.
  const char* left_block = nullptr;
  std::uint64_t left_row = 0;
  const char* right_block = nullptr;
  std::uint64_t right_row = 0;
};

// Throws the error of `meeting`, explained.
[[noreturn]] void throw_clash(const clash_meeting& meeting);

// True when the texts `a` and `b` hold the same bytes. Keys are short: a
// library memcmp pays for its generality on every call (its masked vector
// loads stall on each key), while two overlapping words cover any text of
// up to 16 bytes (strkey).
inline bool same_text(std::string_view a, std::string_view b) {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto half_word = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (; n > 16; x += 8, y += 8, n -= 8) {
      if (word(x) != word(y)) return false;
    }
    return word(x) == word(y) && word(x + n - 8) == word(y + n - 8);
  }
  if (n >= 4) return half_word(x) == half_word(y) && half_word(x + n - 4) == half_word(y + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// True when row `a_row` of `a` and row `b_row` of `b` hold equal keys.
// Requires: `a` and `b` hold the same number of columns, of the same types.
bool same_key(const key_columns& a, std::size_t a_row, const key_columns& b, std::size_t b_row);

// True when two keys of one column, whose images are `a` and `b`, are equal:
// the images decide, except that long texts share one image and are then
// compared in full, `left_text()` with `right_text()` (read only then, as
// reading a text is what the image saves).
template <class LeftText, class RightText>
[[gnu::always_inline]] inline bool same_key_by_image(const key_image& a, const key_image& b,
                                                     LeftText left_text, RightText right_text) {
  return a == b && (!a.is_long() || same_text(left_text(), right_text()));
}

}  // namespace natjoin

#endif  // NATJOIN_JOIN_KEY_COLUMNS_H_
