// The right rows of the keys that more than one right row holds, for a hash
// index: it keeps one reference per key, and these groups its rows.
//
// A key's reference (`row_id`) is its one right row, or, with group_bit set,
// the index of its group here. While the index is built, a group holds its
// first row and its count; lay_out() then puts the rows of every group in
// one array, ascending within each group.
#ifndef NATJOIN_JOIN_INDEX_GROUPS_H_
#define NATJOIN_JOIN_INDEX_GROUPS_H_

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "model/table.h"
#include "sys/big_allocator.h"

namespace natjoin {

class index_groups {
 public:
  static constexpr row_id group_bit = row_id{1} << 31;
  // No key: marks a free slot or a row that matched nothing.
  static constexpr row_id no_key = ~row_id{0};

  static bool is_group(row_id ref) { return (ref & group_bit) != 0; }

  // The first right row of the key `ref`. Requires: lay_out() not yet called.
  row_id first_row(row_id ref) const { return is_group(ref) ? at(ref).start : ref; }

  // Counts one more row of the key `ref` and returns the key's reference,
  // which is a group from its second row on.
  row_id add_row(row_id ref) {
    if (!is_group(ref)) {
      groups_.push_back(group{ref, 1});
      ref = static_cast<row_id>(groups_.size() - 1) | group_bit;
    }
    ++at(ref).count;
    return ref;
  }

  // The groups so far.
  std::size_t size() const { return groups_.size(); }
  // The bytes that counting a new group may take: none while there is
  // room, else those of the larger array the groups move to.
  std::size_t bytes_of_next_group() const {
    return groups_.size() < groups_.capacity() ? 0 : 2 * groups_.capacity() * sizeof(group);
  }

  // Puts the rows of every group in place. `rows(place)` calls
  // place(ref, row) for every right row, with `ref` its key's reference, in
  // an order that is ascending within each key. Sets largest().
  template <class Rows>
  void lay_out(std::size_t right_rows, Rows rows) {
    largest_ = right_rows == 0 ? 0 : 1;
    row_id used = 0;
    for (group& g : groups_) {
      largest_ = std::max<std::size_t>(largest_, g.count);
      g.start = used;
      used += g.count;
    }
    if (used == 0) return;
    rows_.resize(used);
    rows([this](row_id ref, row_id row) {
      if (is_group(ref)) rows_[at(ref).start++] = row;
    });
    for (group& g : groups_) g.start -= g.count;  // start ran ahead; put it back
  }

  // The rows of the group `ref`, ascending. Requires: lay_out() was called.
  std::span<const row_id> rows(row_id ref) const {
    const group& g = at(ref);
    return {rows_.data() + g.start, g.count};
  }

  // The most right rows any key has.
  std::size_t largest() const { return largest_; }

 private:
  struct group {
    row_id start;  // the first row, then where the rows begin in rows_
    row_id count;
  };

  group& at(row_id ref) { return groups_[ref & ~group_bit]; }
  const group& at(row_id ref) const { return groups_[ref & ~group_bit]; }

  std::vector<group> groups_;
  big_vector<row_id> rows_;
  std::size_t largest_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_INDEX_GROUPS_H_
