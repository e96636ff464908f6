// The bytes of a text read a machine word at a time, for the join's hashes
// and key images, without reading past the text's end.
#ifndef NATJOIN_JOIN_TEXT_WORDS_H_
#define NATJOIN_JOIN_TEXT_WORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace natjoin {

// The 1 to 8 bytes at `p`, as one word padded with zeros (what memcpy of
// `n` bytes into a zeroed word gives), in at most three loads rather than
// a call to memcpy with a length of its own each time.
inline std::uint64_t tail_word(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, p, sizeof low);
    std::memcpy(&high, p + n - 4, sizeof high);
    return low | std::uint64_t{high} << (8 * (n - 4));
  }
  const auto byte = [p](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(p[k])}; };
  return byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1));
}

}  // namespace natjoin

#endif  // NATJOIN_JOIN_TEXT_WORDS_H_
