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
#ifndef NATJOIN_JOIN_KEY_HASH_H_
#define NATJOIN_JOIN_KEY_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "model/table.h"

namespace natjoin {

// The columns a row key is made of, one view per key column.
using key_columns = std::vector<column_view>;

class key_hasher {
 public:
  // A hasher under the key (k0, k1): the same key gives the same hashes.
  key_hasher(std::uint64_t k0, std::uint64_t k1);

  // A hasher under a key drawn from the operating system's random source.
  static key_hasher from_system();

  // The hash of row `row`'s key; equal keys hash equally, whichever table
  // they come from.
  std::uint64_t hash(const key_columns& keys, std::size_t row) const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;  // the state before the first word
};

// True when the texts `a` and `b` hold the same bytes. Keys are short: a
// library memcmp pays for its generality on every call (here its masked
// vector loads stalled on each key), while two overlapping words cover any
// text of up to 16 bytes. On strkey (1M x 250k text keys) the join took a
// median 230 ms instead of 252 (11 runs each).
inline bool same_text(std::string_view a, std::string_view b) {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  const auto half_word = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (; n > 16; x += 8, y += 8, n -= 8) {
      if (word(x) != word(y)) return false;
    }
    return word(x) == word(y) && word(x + n - 8) == word(y + n - 8);
  }
  if (n >= 4) return half_word(x) == half_word(y) && half_word(x + n - 4) == half_word(y + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// True when row `a_row` of `a` and row `b_row` of `b` hold equal keys.
// Requires: `a` and `b` hold the same number of columns, of the same types.
bool same_key(const key_columns& a, std::size_t a_row, const key_columns& b, std::size_t b_row);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_KEY_HASH_H_
