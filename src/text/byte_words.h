// Eight bytes of text at a time in one 64-bit word: which of them are a
// given byte, found without a branch a byte.
#ifndef NATJOIN_TEXT_BYTE_WORDS_H_
#define NATJOIN_TEXT_BYTE_WORDS_H_

#include <bit>
#include <cstdint>
#include <cstring>

namespace natjoin {

inline constexpr std::uint64_t byte_ones = 0x0101010101010101;
inline constexpr std::uint64_t byte_tops = 0x8080808080808080;

// The eight bytes at `at`, the first in the lowest bits.
inline std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The top bit of each byte of `word` that is `c`, and of no other: no
// carry crosses from one byte into the next.
constexpr std::uint64_t bytes_equal(std::uint64_t word, char c) {
  constexpr std::uint64_t low7 = ~byte_tops;
  word ^= byte_ones * static_cast<unsigned char>(c);
  return ~(((word & low7) + low7) | word | low7);
}

// The first byte whose top bit `marks` sets, from 0 (8 for none).
constexpr int first_marked(std::uint64_t marks) { return std::countr_zero(marks) / 8; }

// The top bits of the bytes before the first that `marks` sets (all eight
// for none).
constexpr std::uint64_t before_first(std::uint64_t marks) {
  return marks == 0 ? ~std::uint64_t{0} : (marks & (~marks + 1)) - 1;
}

}  // namespace natjoin

#endif  // NATJOIN_TEXT_BYTE_WORDS_H_
