#include "join/partitioned_index.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <utility>

#include "error.h"
#include "threads.h"

namespace natjoin {
namespace {

// Right rows a part holds on average: its index, images and references
// take some 70 KB, which stays in the cache while the part is probed.
constexpr std::size_t rows_per_part = 2048;

// From this many right rows on, one index no longer stays in the cache.
// Parts gain on text keys from some 150k right rows, but take more memory
// (their windows, and an image of every key), which below a million right
// rows took the peak past the query and output: texts go in parts from 2^20
// rows. Integer keys are compared in place, one read of four bytes, and
// gain later, from some 400k rows (strkey and chain at several sizes;
// doc/performance.md).
constexpr std::size_t min_text_rows = std::size_t{1} << 20;
constexpr std::size_t min_int_rows = std::size_t{1} << 19;

}  // namespace

bool partitioned_index::suits(const matcher& keys, std::size_t right_rows) {
  if (keys.left_keys.size() != 1 || keys.has_clash()) return false;
  return right_rows >= (keys.left_keys.front().is_string() ? min_text_rows : min_int_rows);
}

partitioned_index::partitioned_index(const matcher& keys, const key_hasher& hasher,
                                     std::size_t right_rows, std::size_t threads)
    : keys_(keys), hasher_(hasher) {
  if (right_rows > (std::size_t{1} << 31)) {
    throw too_large("a join index over %llu rows: it takes at most 2^31",
                    static_cast<unsigned long long>(right_rows));
  }
  const std::size_t part_count =
      std::bit_ceil(std::max<std::size_t>(1, right_rows / rows_per_part));
  bits_ = std::countr_zero(part_count);
  const layout rows = lay_out(right_rows, threads);
  size_parts(rows.ends);
  // refs_ holds every position's key's reference: a key's first position
  // its row until a second row makes the key a group, whose reference the
  // later positions then take (it does not change again).
  refs_.resize(right_rows);
  // With two threads, each indexes half the parts (and sets their slots
  // free first), the second with groups of its own, which then follow the
  // first's.
  if (threads < 2) {
    index_parts(0, part_count, rows, groups_);
  } else {
    const std::size_t middle = part_count / 2;
    index_groups later;
    run_both([&] { index_parts(0, middle, rows, groups_); },
             [&] { index_parts(middle, part_count, rows, later); });
    const row_id shift = groups_.append(std::move(later));
    for (std::size_t k = parts_[middle].first_position; k < right_rows; ++k) {
      refs_[k] = index_groups::shifted(refs_[k], shift);
    }
  }
  // Positions ascend with rows within a part, and so within each key.
  groups_.lay_out(right_rows, [&](auto place) {
    for (std::size_t k = 0; k < right_rows; ++k) place(refs_[k], rows.row_at[k]);
  });
}

partitioned_index::layout partitioned_index::lay_out(std::size_t right_rows, std::size_t threads) {
  const column_view& right = keys_.right_keys.front();
  const std::size_t part_count = std::size_t{1} << bits_;
  // Count the rows of each part, then lay the rows out part by part. With
  // two threads, each takes half the rows, and in each part the first
  // half's rows come before the second's, so that rows stay in order.
  const std::size_t split = threads >= 2 ? right_rows / 2 : right_rows;
  const auto both_halves = [&](auto work) {
    if (split == right_rows) {
      work(0, split, 0);
    } else {
      run_both([&] { work(0, split, 0); }, [&] { work(split, right_rows, 1); });
    }
  };
  std::vector<std::size_t> counts[2] = {std::vector<std::size_t>(part_count),
                                        std::vector<std::size_t>(part_count)};
  images_.resize(right_rows);
  layout rows{big_vector<row_id>(right_rows), big_vector<std::uint32_t>(right_rows), {}};
  big_vector<std::uint32_t> hashes(right_rows);  // by row
  both_halves([&](std::size_t first, std::size_t last, int half) {
    hasher_.hash_rows(keys_.right_keys, first, last, [&](std::size_t j, std::uint64_t hash) {
      hashes[j] = static_cast<std::uint32_t>(hash);
      ++counts[half][part_of(hashes[j])];
    });
  });
  // counts[h][p] becomes where half h's rows of part p go.
  std::size_t position = 0;
  for (std::size_t p = 0; p < part_count; ++p) {
    for (std::vector<std::size_t>& next : counts) {
      const std::size_t count = next[p];
      next[p] = position;
      position += count;
    }
  }
  // Each position's hash is laid out with it, rather than read by its row,
  // at random, when the parts are indexed.
  both_halves([&](std::size_t first, std::size_t last, int half) {
    for (std::size_t j = first; j < last; ++j) {
      const std::size_t at = counts[half][part_of(hashes[j])]++;
      images_[at] = key_image::of(right, j);
      rows.row_at[at] = static_cast<row_id>(j);
      rows.hash_at[at] = hashes[j];
    }
  });
  // Where each part ends: where the second half's rows of it ended.
  rows.ends = std::move(counts[1]);
  return rows;
}

void partitioned_index::size_parts(const std::vector<std::size_t>& ends) {
  parts_.resize(ends.size());
  std::size_t slot_count = 0;
  for (std::size_t p = 0; p < ends.size(); ++p) {
    const std::size_t rows = ends[p] - (p == 0 ? 0 : ends[p - 1]);
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(8, 2 * rows));
    parts_[p] = part{slot_count, static_cast<std::uint32_t>(capacity - 1), ends[p] - rows, ends[p]};
    slot_count += capacity;
  }
  slots_.resize(slot_count);  // each part's are set free as it is indexed
}

void partitioned_index::index_parts(std::size_t first_part, std::size_t last_part,
                                    const layout& rows, index_groups& groups) {
  const column_view& right = keys_.right_keys.front();
  const auto same = [&](std::size_t a, std::size_t b) {
    return same_key_by_image(
        images_[a], images_[b], [&] { return right.string_at(rows.row_at[a]); },
        [&] { return right.string_at(rows.row_at[b]); });
  };
  for (std::size_t p = first_part; p < last_part; ++p) {
    row_id* const slots = slots_.data() + parts_[p].first_slot;
    const std::uint32_t mask = parts_[p].mask;
    std::fill(slots, slots + mask + 1, index_groups::no_key);
    for (std::size_t position = parts_[p].first_position; position < parts_[p].end_position;
         ++position) {
      for (std::uint32_t s = rows.hash_at[position] & mask;; s = (s + 1) & mask) {
        if (slots[s] == index_groups::no_key) {
          slots[s] = static_cast<row_id>(position);
          refs_[position] = rows.row_at[position];
          break;
        }
        if (same(slots[s], position)) {
          refs_[slots[s]] = groups.add_row(refs_[slots[s]]);
          refs_[position] = refs_[slots[s]];
          break;
        }
      }
    }
  }
}

row_id partitioned_index::find(std::size_t p, std::uint32_t hash, const key_image& key,
                               const column_view& left, std::size_t left_row) const {
  const row_id* const slots = slots_.data() + parts_[p].first_slot;
  const std::uint32_t mask = parts_[p].mask;
  for (std::uint32_t s = hash & mask;; s = (s + 1) & mask) {
    const row_id position = slots[s];
    if (position == index_groups::no_key) return index_groups::no_key;
    // A key's reference is read only once its image matches.
    const auto right_text = [&] {
      const row_id ref = refs_[position];
      const row_id right_row = index_groups::is_group(ref) ? groups_.rows(ref).front() : ref;
      return keys_.right_keys.front().string_at(right_row);
    };
    if (same_key_by_image(
            key, images_[position], [&] { return left.string_at(left_row); }, right_text)) {
      return refs_[position];
    }
  }
}

partitioned_index::part_lines::part_lines(const partitioned_index& index, std::size_t p) {
  const part& x = index.parts_[p];
  const std::size_t rows = x.end_position - x.first_position;
  const std::pair<const void*, std::size_t> spans[range_count] = {
      {index.slots_.data() + x.first_slot, (std::size_t{x.mask} + 1) * sizeof(row_id)},
      {index.images_.data() + x.first_position, rows * sizeof(key_image)},
      {index.refs_.data() + x.first_position, rows * sizeof(row_id)}};
  for (std::size_t k = 0; k < range_count; ++k) {
    range& r = ranges_[k];
    r.start = static_cast<const char*>(spans[k].first);
    r.bytes = spans[k].second;
    r.first = count_;
    if (r.bytes > 0) {
      // From the line of its first byte to that of its last.
      const std::size_t offset = reinterpret_cast<std::uintptr_t>(r.start) % line;
      count_ += (offset + r.bytes + line - 1) / line;
    }
    r.end = count_;
  }
}

partitioned_index::prober::prober(const partitioned_index& index, std::size_t window)
    : prober(index, index.keys_.left_keys, window) {}

partitioned_index::prober::prober(const partitioned_index& index, const key_columns& left_keys,
                                  std::size_t window)
    : index_(index), left_keys_(left_keys), window_(window), ends_(index.parts_.size()) {
  marks_.resize(window);
  records_.resize(window);
  matched_.resize(window);
}

void partitioned_index::prober::sort_into_parts(std::size_t first, std::size_t count) {
  const partitioned_index& index = index_;
  // Count each part's rows; ends_[p] is then where part p begins, and once
  // the rows are in place, where it ends.
  std::fill(ends_.begin(), ends_.end(), 0);
  index.hasher_.hash_rows(left_keys_, first, first + count,
                          [&](std::size_t row, std::uint64_t hash) {
                            const std::size_t k = row - first;
                            marks_[k] = static_cast<std::uint32_t>(hash);
                            const std::size_t p = index.part_of(marks_[k]);
                            if (p + 1 < ends_.size()) ++ends_[p + 1];
                          });
  std::partial_sum(ends_.begin(), ends_.end(), ends_.begin());
  const column_view& left = left_keys_.front();
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t hash = marks_[k];
    records_[ends_[index.part_of(hash)]++] =
        record{static_cast<row_id>(k), hash, key_image::of(left, first + k)};
  }
}

}  // namespace natjoin
