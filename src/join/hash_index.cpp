#include "join/hash_index.h"

#include <algorithm>
#include <bit>
#include <new>

#include "error.h"

namespace natjoin {

hash_index::hash_index(const matcher& keys, const key_hasher& hasher, std::size_t right_rows)
    : keys_(keys), hasher_(hasher) {
  for (const column_view& column : keys.right_keys) text_keys_ = text_keys_ || column.is_string();
  value_tags_ = keys.right_keys.size() == 1 && !text_keys_;
  // Slots, counted in 32 bits, number twice the rows.
  if (right_rows > (std::size_t{1} << 31)) {
    throw too_large("a join index over %llu rows: it takes at most 2^31",
                    static_cast<unsigned long long>(right_rows));
  }
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * right_rows));
  mask_ = capacity - 1;
  slots_.assign(capacity, slot{0, index_groups::no_key});

  // Find each row's slot, and count the rows of each key of more than one
  // (in its group, whose start holds its first row meanwhile).
  big_vector<row_id> slot_of(right_rows);
  // Hashes run a few rows ahead, as in probe(), so that a slot's line is on
  // its way while the rows before it are placed (strkey).
  hashes_ahead<8> hashes(hasher, keys.right_keys, 0, right_rows);
  for (std::size_t j = 0; j < right_rows; ++j) {
    const std::uint64_t h = hashes.at(j, [this](std::uint64_t made) { prefetch(made); });
    const std::uint32_t tag =
        value_tags_ ? value_tag(keys.right_keys.front().int_at(j)) : tag_of(h);
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      slot& candidate = slots_[s];
      if (candidate.ref == index_groups::no_key) {
        candidate = slot{tag, static_cast<row_id>(j)};
        slot_of[j] = static_cast<row_id>(s);
        break;
      }
      if (candidate.tag != tag) continue;
      if (!value_tags_ &&
          !same_key(keys.right_keys, groups_.first_row(candidate.ref), keys.right_keys, j))
        continue;
      candidate.ref = groups_.add_row(candidate.ref);
      slot_of[j] = static_cast<row_id>(s);
      break;
    }
  }

  if (keys.right_keys.size() == 1 && text_keys_) {
    const column_view& right = keys.right_keys.front();
    images_.resize(right_rows);  // leaves them unwritten
    for (std::size_t j = 0; j < right_rows; ++j) images_[j] = key_image::of(right, j);
  }

  // Visiting rows in ascending order keeps each group ascending.
  groups_.lay_out(right_rows, [&](auto place) {
    for (std::size_t j = 0; j < right_rows; ++j) {
      place(slots_[slot_of[j]].ref, static_cast<row_id>(j));
    }
  });
}

}  // namespace natjoin
