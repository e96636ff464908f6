// A hash index, as hash_index.h builds it, but cut
// into parts small enough for the processor's cache: for joins on one
// column whose right operand has many rows.
//
// hash_index probes one index in the order of the left rows: each probe
// reaches a random slot, then the key of a random right row, then its text.
// Once the right operand has a million rows these lie far apart in memory
// and every probe waits for them. Here the right keys are cut into parts by
// bits of their hash, each part with an index of its own and a copy of its
// keys ("images": a text of up to 15 bytes with its length, or an integer,
// in 16 bytes). Left rows are then probed a window at a time: the window's
// rows, with their hashes and key images, are sorted into the parts (a
// counting sort, so each part keeps its rows in order), each part's rows
// are probed while that part's index is in the cache, and the matches, kept
// per left row, are read back in the order of the left rows. Texts of 16
// bytes or more have no image of their own and are compared in full.
//
// Each part's slots, images and references are fetched while the part
// before is probed, a few lines per probe spread over it rather than all
// at once, so that the memory keeps up with the probes. This serves text
// keys with a million right rows and more (strkey at 5M rows; figures in
// doc/performance.md).
#ifndef NATJOIN_JOIN_PARTITIONED_INDEX_H_
#define NATJOIN_JOIN_PARTITIONED_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "join/index_groups.h"
#include "join/key_columns.h"
#include "join/key_hash.h"
#include "join/key_image.h"
#include "model/big_allocator.h"
#include "model/table.h"

namespace natjoin {

class partitioned_index {
 public:
  // The left rows a window holds, and so what each thread that probes
  // keeps of them: 32 bytes a row, 8 MiB. Each window reads every part's
  // index once, so larger windows read less; but the windows of two threads
  // count in the peak, and from 2^19 rows they took strkey's past its query
  // and output (doc/performance.md).
  static constexpr std::size_t window_rows = std::size_t{1} << 18;

  // Whether a join on `keys` with `right_rows` right rows is better served
  // by parts than by one index: one key column, no clash, and a right
  // operand too large for one index to stay in cache.
  static bool suits(const matcher& keys, std::size_t right_rows);

  // Groups the first `right_rows` rows of `keys.right_keys`, with up to
  // `threads` threads (1 or 2).
  // Requires: one key column and no clash; `keys` and `hasher` outlive
  // the index.
  // Throws std::bad_alloc from 2^31 rows on.
  partitioned_index(const matcher& keys, const key_hasher& hasher, std::size_t right_rows,
                    std::size_t threads = 1);
  partitioned_index(const partitioned_index&) = delete;
  partitioned_index& operator=(const partitioned_index&) = delete;

  // The most right rows any key has: a left row matches at most this many.
  std::size_t largest_group() const { return groups_.largest(); }

  // One thread's probes, with room for a window of left rows.
  class prober {
   public:
    // Requires: `window` > 0.
    // Probes with the left keys of the index's matcher, or with `left_keys`.
    explicit prober(const partitioned_index& index, std::size_t window = window_rows);
    prober(const partitioned_index& index, const key_columns& left_keys,
           std::size_t window = window_rows);

    // Probes left rows `first` to `last` - 1 and calls
    // visit(left_row, right_rows) for each with a match, in left row order.
    template <class Visit>
    void probe(std::size_t first, std::size_t last, Visit visit);

   private:
    struct record {
      row_id row;          // in the window
      std::uint32_t hash;  // its low half
      key_image key;
    };

    // Sorts the window's rows from `first` on into their parts, in records_.
    void sort_into_parts(std::size_t first, std::size_t count);

    const partitioned_index& index_;
    const key_columns& left_keys_;
    std::size_t window_;
    // Per row of the window: its hash, then once probed its key's reference
    // (index_groups.h), no_key for no match.
    big_vector<std::uint32_t> marks_;
    big_vector<record> records_;     // the window's rows, part by part
    big_vector<row_id> matched_;     // the window's rows that matched, ascending
    std::vector<std::size_t> ends_;  // where each part's records end
  };

 private:
  struct part {
    std::size_t first_slot;
    std::uint32_t mask;  // its slots, less one
    std::size_t first_position;
    std::size_t end_position;
  };

  // The cache lines of a part's slots, images and references, asked for
  // some at a time.
  class part_lines {
   public:
    part_lines() = default;  // none
    part_lines(const partitioned_index& index, std::size_t p);

    std::size_t count() const { return count_; }
    // Asks for the next `lines` lines (or those left) to come into the cache.
    void fetch(std::size_t lines) {
      for (const std::size_t end = std::min(count_, next_ + lines); next_ < end; ++next_) {
        while (next_ == ranges_[range_].end) ++range_;
        const range& at = ranges_[range_];
        // The range's last byte stands for its last line, which its start
        // plus whole lines may pass.
        __builtin_prefetch(at.start + std::min(line * (next_ - at.first), at.bytes - 1));
      }
    }

   private:
    static constexpr std::size_t line = 64;
    struct range {
      const char* start = nullptr;
      std::size_t bytes = 0;
      std::size_t first = 0;  // its first line, counted over all ranges
      std::size_t end = 0;    // and the one after its last
    };

    static constexpr std::size_t range_count = 3;  // slots, images, references
    range ranges_[range_count];
    std::size_t range_ = 0;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
  };

  // The right rows as they are laid out part by part while the index is
  // built: each position's row and its hash's low half, and where each
  // part's positions end.
  struct layout {
    big_vector<row_id> row_at;
    big_vector<std::uint32_t> hash_at;
    std::vector<std::size_t> ends;
  };
  // Hashes the right rows and lays them out part by part, their images in
  // images_. Requires: bits_ set.
  layout lay_out(std::size_t right_rows, std::size_t threads);
  // Sets out each part's slots for the part's rows.
  void size_parts(const std::vector<std::size_t>& ends);
  // Indexes parts `first_part` to `last_part` - 1: a slot per key, at its
  // first position, and each position's reference in refs_; the keys of
  // more than one row go into `groups`. Threads may index parts of their
  // own at once.
  void index_parts(std::size_t first_part, std::size_t last_part, const layout& rows,
                   index_groups& groups);

  // The part of a key with `hash` (the hash's low half).
  std::size_t part_of(std::uint32_t hash) const {
    return static_cast<std::size_t>((std::uint64_t{hash} << bits_) >> 32);
  }
  // The reference of the key of left row `left_row` (whose hash's low half
  // is `hash` and whose image is `key`) in part `p`; no_key when no right
  // row has it.
  // `left` is its key column.
  row_id find(std::size_t p, std::uint32_t hash, const key_image& key, const column_view& left,
              std::size_t left_row) const;

  const matcher& keys_;
  const key_hasher& hasher_;
  int bits_ = 0;  // parts: 2^bits_
  std::vector<part> parts_;
  // The right rows laid out part by part, ascending within a part: at each
  // position its key's image and its key's reference (probes read those of
  // a key's first position, which the slots hold).
  big_vector<key_image> images_;
  big_vector<row_id> refs_;
  big_vector<row_id> slots_;  // positions, or no_key for a free slot
  index_groups groups_;
};

template <class Visit>
void partitioned_index::prober::probe(std::size_t first, std::size_t last, Visit visit) {
  const partitioned_index& index = index_;
  for (std::size_t start = first; start < last; start += window_) {
    const std::size_t count = std::min(window_, last - start);
    sort_into_parts(start, count);
    std::size_t r = 0;
    for (std::size_t p = 0; p < ends_.size(); ++p) {
      part_lines next = p + 1 < ends_.size() ? part_lines(index, p + 1) : part_lines();
      const std::size_t probes = ends_[p] - r;
      const std::size_t lines_per_probe = probes == 0 ? 0 : (next.count() + probes - 1) / probes;
      for (; r < ends_[p]; ++r) {
        next.fetch(lines_per_probe);
        const record& probe = records_[r];
        marks_[probe.row] =
            index.find(p, probe.hash, probe.key, left_keys_.front(), start + probe.row);
      }
      next.fetch(next.count());
    }
    // The rows that matched are listed first, without a branch, and then
    // visited: tested one by one, a row that missed was a branch the
    // processor guessed wrong as often as not where half the rows match
    // (strkey).
    std::size_t found = 0;
    for (std::size_t k = 0; k < count; ++k) {
      matched_[found] = static_cast<row_id>(k);
      found += marks_[k] != index_groups::no_key ? 1 : 0;
    }
    for (std::size_t m = 0; m < found; ++m) {
      const std::size_t k = matched_[m];
      const row_id ref = marks_[k];
      if (index_groups::is_group(ref)) {
        visit(start + k, index.groups_.rows(ref));
      } else {
        visit(start + k, std::span<const row_id>(&marks_[k], 1));
      }
    }
  }
}

}  // namespace natjoin

#endif  // NATJOIN_JOIN_PARTITIONED_INDEX_H_
