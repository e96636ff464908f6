// How rows of two tables compare on their common columns.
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
// This file is the one home of that rule; the join applies it through
// `left_keys`, `right_keys` and `clash_message`.
#ifndef NATJOIN_JOIN_MATCHER_H_
#define NATJOIN_JOIN_MATCHER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "join/key_hash.h"
#include "model/table.h"

namespace natjoin {

// One column name both operands have: its column on each side.
struct common_column {
  std::string_view name;
  column_view left;
  column_view right;
};

class matcher {
 public:
  // Makes room for `count` key columns.
  void reserve(std::size_t count) {
    left_keys.reserve(count);
    right_keys.reserve(count);
  }

  // Takes the next common column, in name order. Requires: !has_clash(): no
  // pair compares a column after the first clash.
  void add(const common_column& c);

  // True when some common column holds integers on one side and texts on
  // the other.
  bool has_clash() const { return clash_message_ != nullptr; }
  // The message a pair that reaches the first clash fails with, and the
  // name of that column. Require: has_clash().
  const char* clash_message() const { return clash_message_; }
  std::string_view clash_column() const { return clash_.name; }
  const column_view& clash_left() const { return clash_.left; }
  const column_view& clash_right() const { return clash_.right; }

  // The common columns a pair is compared on: all of them, or with a clash
  // those before the first clash. A pair "matches" when it agrees on these;
  // with a clash, a matching pair is exactly one that fails.
  key_columns left_keys;
  key_columns right_keys;

 private:
  const char* clash_message_ = nullptr;
  common_column clash_{};  // the first common column of mixed types
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_MATCHER_H_
