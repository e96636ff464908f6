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
#include <cstdint>
#include <cstring>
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
  // place(group, row) for every right row of a group (its first row may be
  // left out), with `group` its number (that of its reference without
  // group_bit), in an order that is ascending within each group. Meanwhile
  // laid_first_row() gives each group's first row.
  template <class Rows>
  void lay_out(Rows rows) {
    row_id used = 0;
    for (const group& g : groups_) used += g.count;
    if (used == 0) return;
    rows_.resize(used);
    // Each group's first row goes in first; `start` then says where the
    // group begins, and `count` how many of its rows are in place, which
    // is all of them once every row is placed.
    row_id at = 0;
    for (group& g : groups_) {
      const row_id count = g.count;
      rows_[at] = g.start;
      g.start = at;
      g.count = 1;
      at += count;
    }
    rows([this](std::uint32_t number, row_id row) {
      group& g = groups_[number];
      if (row != rows_[g.start]) rows_[g.start + g.count++] = row;
    });
  }

  // The first right row of the group `ref` while lay_out() places rows.
  row_id laid_first_row(row_id ref) const { return rows_[at(ref).start]; }

  // The rows of the group `ref`, ascending. Requires: lay_out() was called.
  std::span<const row_id> rows(row_id ref) const {
    const group& g = at(ref);
    return {rows_.data() + g.start, g.count};
  }

 private:
  struct group {
    row_id start;  // the first row, then where the rows begin in rows_
    row_id count;
  };

  group& at(row_id ref) { return groups_[ref & ~group_bit]; }
  const group& at(row_id ref) const { return groups_[ref & ~group_bit]; }

  std::vector<group> groups_;
  big_vector<row_id> rows_;
};

// Each right row's group while an index is built, or none, for
// index_groups::lay_out. A number takes the fewest bytes that the groups so
// far need, 1 or 2, and is widened in place as groups come: room for 2
// bytes a row is reserved, but only the pages written take memory, so a
// right operand of many rows on few keys costs a byte a row here. Past
// 65,535 groups the numbers are dropped, and each row's group is found
// again by its key: no more than 2 bytes a row, whatever the groups.
class row_groups {
 public:
  static constexpr std::uint32_t none = ~std::uint32_t{0};

  // Whether numbers were ever taken (start()), dropped since or not.
  bool started() const { return started_; }
  // Whether the numbers were dropped: each() then has none to give.
  bool dropped() const { return started_ && width_ == 0; }
  // The bytes a number takes now (0 once dropped).
  std::size_t width() const { return width_; }
  // Reserves `rows` numbers, 1 byte each, and sets rows [0, first) to none.
  void start(std::size_t rows, std::size_t first) {
    bytes_.resize(2 * rows);  // leaves them unwritten
    started_ = true;
    width_ = 1;
    std::fill_n(bytes_.begin(), first, static_cast<unsigned char>(0xff));
  }
  // Whether `group` has a number at the width of now (any, once dropped).
  bool holds(std::uint32_t group) const {
    return width_ == 0 || group < (std::uint32_t{1} << (8 * width_)) - 1;
  }
  // Doubles the width from 1 to 2, keeping the numbers of rows
  // [0, written), or, at 2, drops them. From the last row down, each
  // number's new place lies over old ones already moved.
  void widen(std::size_t written) {
    if (width_ == 2) {
      big_vector<unsigned char>().swap(bytes_);
      width_ = 0;
      return;
    }
    for (std::size_t row = written; row-- > 0;) {
      const unsigned char number = bytes_[row];
      store<std::uint16_t>(bytes_.data() + 2 * row, number == 0xff ? 0xffff : number);
    }
    width_ = 2;
  }
  void set(std::size_t row, std::uint32_t group) {
    if (width_ == 1) {
      bytes_[row] = static_cast<unsigned char>(group);
    } else if (width_ == 2) {
      store<std::uint16_t>(bytes_.data() + 2 * row, static_cast<std::uint16_t>(group));
    }
  }
  // Calls visit(group, row) for rows [0, rows) that have a group, in order.
  // Requires: not dropped().
  template <class Visit>
  void each(std::size_t rows, Visit visit) const {
    const auto go = [&]<class T>(T /*width*/) {
      const unsigned char* p = bytes_.data();
      for (std::size_t row = 0; row < rows; ++row, p += sizeof(T)) {
        T number;
        std::memcpy(&number, p, sizeof(T));
        if (number != static_cast<T>(none)) visit(number, static_cast<row_id>(row));
      }
    };
    if (width_ == 1) {
      go(std::uint8_t{});
    } else {
      go(std::uint16_t{});
    }
  }

 private:
  template <class T>
  static void store(unsigned char* p, T value) {
    std::memcpy(p, &value, sizeof value);
  }

  big_vector<unsigned char> bytes_;
  std::size_t width_ = 0;
  bool started_ = false;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_INDEX_GROUPS_H_
