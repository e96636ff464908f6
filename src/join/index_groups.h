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
  // place(group, row) for every right row of a group, with `group` its
  // number (that of its reference without group_bit), in an order that is
  // ascending within each group.
  template <class Rows>
  void lay_out(Rows rows) {
    row_id used = 0;
    for (group& g : groups_) {
      g.start = used;
      used += g.count;
    }
    if (used == 0) return;
    rows_.resize(used);
    rows([this](std::uint32_t number, row_id row) { rows_[groups_[number].start++] = row; });
    for (group& g : groups_) g.start -= g.count;  // start ran ahead; put it back
  }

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
// far need, 1, 2 or 4, and is widened in place as groups come: room for 4
// bytes a row is reserved, but only the pages written take memory, so a
// right operand of many rows on few keys costs a byte a row here.
class row_groups {
 public:
  static constexpr std::uint32_t none = ~std::uint32_t{0};

  bool empty() const { return bytes_.empty(); }
  // The bytes a number takes now.
  std::size_t width() const { return width_; }
  // Reserves `rows` numbers, 1 byte each, and sets rows [0, first) to none.
  void start(std::size_t rows, std::size_t first) {
    bytes_.resize(4 * rows);  // leaves them unwritten
    width_ = 1;
    std::fill_n(bytes_.begin(), first, static_cast<unsigned char>(0xff));
  }
  // Whether `group` has a number at the width of now.
  bool holds(std::uint32_t group) const {
    return width_ == 4 || group < (std::uint32_t{1} << (8 * width_)) - 1;
  }
  // Doubles the width, keeping the numbers of rows [0, written). From the
  // last row down, each number's new place lies over old ones already moved.
  void widen(std::size_t written) {
    for (std::size_t row = written; row-- > 0;) {
      const std::uint32_t group = at(row);
      width_ *= 2;
      set(row, group);
      width_ /= 2;
    }
    width_ *= 2;
  }
  void set(std::size_t row, std::uint32_t group) {
    unsigned char* const p = bytes_.data() + row * width_;
    switch (width_) {
      case 1:
        *p = static_cast<unsigned char>(group);
        break;
      case 2:
        store<std::uint16_t>(p, static_cast<std::uint16_t>(group));
        break;
      default:
        store<std::uint32_t>(p, group);
    }
  }
  // Calls visit(group, row) for rows [0, rows) that have a group, in order.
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
    switch (width_) {
      case 1:
        go(std::uint8_t{});
        break;
      case 2:
        go(std::uint16_t{});
        break;
      default:
        go(std::uint32_t{});
    }
  }

 private:
  std::uint32_t at(std::size_t row) const {
    const unsigned char* const p = bytes_.data() + row * width_;
    switch (width_) {
      case 1:
        return *p == 0xff ? none : *p;
      case 2: {
        std::uint16_t n;
        std::memcpy(&n, p, sizeof n);
        return n == 0xffff ? none : n;
      }
      default: {
        std::uint32_t n;
        std::memcpy(&n, p, sizeof n);
        return n;
      }
    }
  }
  template <class T>
  static void store(unsigned char* p, T value) {
    std::memcpy(p, &value, sizeof value);
  }

  big_vector<unsigned char> bytes_;
  std::size_t width_ = 1;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_INDEX_GROUPS_H_
