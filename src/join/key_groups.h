// The right operand's rows grouped by key, for probing with left rows.
//
// Build once over the right rows, then probe with left rows:
//
//   slots_        open addressing, power-of-two size: group + 1, or 0 if free
//   group_hash_   the key hash of each group, compared before the keys
//   group_start_  group g holds group_rows_[group_start_[g] .. group_start_[g+1])
//   group_rows_   right rows, by group, ascending within each group
//
// Rows are ascending within a group, so probing the left rows in order and
// walking each hit's group yields the pairs in the order of a nested loop
// over left rows, then right rows. Every hit compares the full key; the hash
// only narrows the search.
#ifndef NATJOIN_JOIN_KEY_GROUPS_H_
#define NATJOIN_JOIN_KEY_GROUPS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "join/matcher.h"
#include "model/table.h"

namespace natjoin {

class key_groups {
 public:
  static constexpr row_id none = ~row_id{0};

  // Groups the first `right_rows` rows of `keys.right_keys`.
  // Requires: `keys` outlives the groups; right_rows < 2^32 - 1.
  key_groups(const matcher& keys, std::size_t right_rows);
  key_groups(const key_groups&) = delete;
  key_groups& operator=(const key_groups&) = delete;

  // The group whose key equals that of left row `left_row`, or `none`.
  row_id find(std::size_t left_row) const;

  // The right rows of `group`, ascending.
  std::span<const row_id> rows(row_id group) const {
    return {group_rows_.data() + group_start_[group], group_rows_.data() + group_start_[group + 1]};
  }

 private:
  const matcher& keys_;
  std::size_t mask_ = 0;
  big_vector<row_id> slots_;
  std::vector<std::uint64_t> group_hash_;
  std::vector<row_id> group_start_;
  big_vector<row_id> group_rows_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_KEY_GROUPS_H_
