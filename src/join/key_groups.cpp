/*
 * Builds a hash table over the right rows' keys, then looks up left rows in it. A first pass
 * numbers each distinct key in order of first appearance; a second lays the row numbers out by
 * group. Lookups compare with a group's first row in that layout, so they need both passes done.
 */
#include "join/key_groups.h"

#include <algorithm>
#include <bit>
#include <new>

namespace natjoin {

key_groups::key_groups(const matcher& keys, std::size_t right_rows) : keys_(keys) {
  if (right_rows >= none) throw std::bad_alloc();
  // At most half full, so probe runs stay short.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * right_rows));
  // A power-of-two capacity lets `&` wrap the probe: 9 rows give 18, rounded up to 32, mask 31.
  // The free slots also end every unsuccessful probe.
  mask_ = capacity - 1;
  slots_.assign(capacity, 0);

  big_vector<row_id> group_of(right_rows);
  std::vector<row_id> first_row;  // the first right row of each group
  for (std::size_t j = 0; j < right_rows; ++j) {
    const std::uint64_t h = key_hash(keys.right_keys, j);
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      const row_id slot = slots_[s];
      if (slot == 0) {
        const auto group = static_cast<row_id>(group_hash_.size());
        group_hash_.push_back(h);
        first_row.push_back(static_cast<row_id>(j));
        // Stored plus one, so that group 0 differs from a free slot.
        slots_[s] = group + 1;
        group_of[j] = group;
        break;
      }
      const row_id group = slot - 1;
      if (group_hash_[group] == h &&
          same_key(keys.right_keys, first_row[group], keys.right_keys, j)) {
        group_of[j] = group;
        break;
      }
    }
  }

  // A counting sort of the rows by group keeps them ascending within a group.
  const std::size_t groups = group_hash_.size();
  group_start_.assign(groups + 1, 0);
  // Counts go one place up, so the running sum yields starts: sizes 2 and 1 give 0, 2, 1, then 0,
  // 2, 3.
  for (const row_id g : group_of) ++group_start_[g + 1];
  for (std::size_t g = 0; g < groups; ++g) group_start_[g + 1] += group_start_[g];
  group_rows_.resize(right_rows);
  // Write cursors are a copy, as `group_start_` must keep the starts.
  std::vector<row_id> next(group_start_.begin(), group_start_.end() - 1);
  for (std::size_t j = 0; j < right_rows; ++j) group_rows_[next[group_of[j]]++] = static_cast<row_id>(j);
}

row_id key_groups::find(std::size_t left_row) const {
  const std::uint64_t h = key_hash(keys_.left_keys, left_row);
  for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
    const row_id slot = slots_[s];
    // Nothing is ever removed from the table, so a free slot proves the key absent.
    if (slot == 0) return none;
    const row_id group = slot - 1;
    if (group_hash_[group] == h &&
        same_key(keys_.left_keys, left_row, keys_.right_keys, group_rows_[group_start_[group]])) {
      return group;
    }
  }
}

}  // namespace natjoin
