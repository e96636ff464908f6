// The columns two tables have in common, and how rows compare on them.
//
// Columns are matched by name alone. Two rows agree on a common column when
// the values are equal: integers as integers, texts byte by byte (declared
// widths play no part). A common column that holds integers on one side and
// texts on the other is a type clash: comparing a row pair there fails with
// "chars: Type error" when the left column holds integers and with
// "ints: Type error" when it holds texts. Pairs are compared column by column
// in name order and stop at the first column that differs, so a pair reaches
// the clash only when it agrees on every common column before it.
#ifndef NATJOIN_JOIN_MATCHER_H_
#define NATJOIN_JOIN_MATCHER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/table.h"

namespace natjoin {

// The columns a row key is made of, one view per key column.
using key_columns = std::vector<column_view>;

class matcher {
 public:
  // Requires: both tables outlive the matcher and do not change; they may be
  // the same table.
  matcher(const table& left, const table& right);
  matcher(const matcher&) = delete;
  matcher& operator=(const matcher&) = delete;

  // True when some common column holds integers on one side and texts on
  // the other.
  bool has_clash() const { return clash_message_ != nullptr; }
  // The message a pair that reaches the first clash fails with.
  // Requires: has_clash().
  const char* clash_message() const { return clash_message_; }

  // The common columns a pair is compared on: all of them, or with a clash
  // those before the first clash. A pair "matches" when it agrees on these;
  // with a clash, a matching pair is exactly one that fails.
  key_columns left_keys;
  key_columns right_keys;

 private:
  const char* clash_message_ = nullptr;
};

// A hash of the key of `row`; rows with equal keys hash equally, whichever
// table they come from.
std::uint64_t key_hash(const key_columns& keys, std::size_t row);

// True when row `a_row` of `a` and row `b_row` of `b` hold equal keys.
// Requires: `a` and `b` hold the same number of columns, of the same types.
bool same_key(const key_columns& a, std::size_t a_row, const key_columns& b, std::size_t b_row);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_MATCHER_H_
