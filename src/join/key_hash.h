// The hash of join keys, keyed anew for each run.
//
// Input decides which keys a join groups together; were the hash a fixed
// function, anyone who knows it could write keys that all land on one slot
// and make a join cost the square of its size. The hash therefore takes a
// 128-bit key drawn from the operating system for each run: SipHash-1-3, a
// keyed function built for exactly this, over the words of a row's key (an
// integer as one word; a text as its length, then its bytes in 8-byte words,
// the last padded with zeros). A key of one integer, the commonest, takes a
// cheaper keyed function (see hash()). Without the run's key nobody can tell
// which keys collide. Which rows join never depends on the hash: keys are always
// compared in full, and rows come out in the order of the rows.
//
// Joins hash rows in runs of consecutive rows, and hash_batch() hashes eight
// at once, a vector lane each, to the same values. SipHash's rounds are a
// chain of dependent steps that one key cannot spread over a wide processor;
// eight keys side by side can, and the probe's reads, which wait on the
// hashes that name them, start sooner (strkey; doc/performance.md).
#ifndef NATJOIN_JOIN_KEY_HASH_H_
#define NATJOIN_JOIN_KEY_HASH_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "join/key_columns.h"
#include "model/table.h"

namespace natjoin {

class key_hasher {
 public:
  // A hasher under the key (k0, k1): the same key gives the same hashes.
  key_hasher(std::uint64_t k0, std::uint64_t k1);

  // A hasher under a key drawn from the operating system's random source.
  static key_hasher from_system();

  // The hash of row `row`'s key; equal keys hash equally, whichever table
  // they come from.
  std::uint64_t hash(const key_columns& keys, std::size_t row) const;

  // The hash of a key of one integer, `value`: what hash() gives for it.
  std::uint64_t int_hash(std::int32_t value) const;

  // The hashes of the `count` rows from `first` on, into `out`: what hash()
  // gives for each. Requires: count <= batch.
  void hash_batch(const key_columns& keys, std::size_t first, std::size_t count,
                  std::uint64_t* out) const;
  static constexpr std::size_t batch = 8;

  // Calls take(row, hash) for rows `first` to `last` - 1 in order, hashing
  // them a batch at a time.
  template <class Take>
  void hash_rows(const key_columns& keys, std::size_t first, std::size_t last, Take take) const {
    std::uint64_t hashes[batch];
    for (std::size_t row = first; row < last; row += batch) {
      const std::size_t count = std::min(batch, last - row);
      hash_batch(keys, row, count, hashes);
      for (std::size_t k = 0; k < count; ++k) take(row + k, hashes[k]);
    }
  }

 private:
  std::uint64_t v0_, v1_, v2_, v3_;  // the state before the first word
};

// The hashes of a run of consecutive rows, made a batch at a time and held
// until the row `ahead` rows behind them is reached, so that whatever a hash
// names can be fetched into the cache meanwhile.
template <std::size_t ahead>
class hashes_ahead {
 public:
  // Hashes rows `first` to `last` - 1 of `keys` as they are reached.
  // Requires: `hasher` and `keys` outlive this.
  hashes_ahead(const key_hasher& hasher, const key_columns& keys, std::size_t first,
               std::size_t last)
      : hasher_(hasher), keys_(keys), hashed_(first), last_(last) {}

  // The hash of `row`, having hashed the rows up to `ahead` rows past it and
  // called made(hash) for each hash made. Requires: rows are reached in
  // ascending order, from `first` on.
  template <class Made>
  std::uint64_t at(std::size_t row, Made made) {
    while (hashed_ < last_ && hashed_ <= row + ahead) {
      const std::size_t end = std::min(last_, hashed_ + key_hasher::batch);
      hasher_.hash_rows(keys_, hashed_, end, [&](std::size_t r, std::uint64_t hash) {
        ring_[r % ring] = hash;
        made(hash);
      });
      hashed_ = end;
    }
    return ring_[row % ring];
  }

  // The hash of `row`, made already. Requires: `row` is at most `ahead` rows
  // past the last row reached, and below `last`.
  std::uint64_t made(std::size_t row) const { return ring_[row % ring]; }

 private:
  // Room for the rows ahead and one batch more, a power of two.
  static constexpr std::size_t ring = std::bit_ceil(ahead + 1 + key_hasher::batch);

  const key_hasher& hasher_;
  const key_columns& keys_;
  std::size_t hashed_;  // rows before this one are hashed
  std::size_t last_;
  std::array<std::uint64_t, ring> ring_{};
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_KEY_HASH_H_
