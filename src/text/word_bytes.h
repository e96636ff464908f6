// The bytes that end a word of a query, and the search for bytes many at a
// time: eight in one 64-bit word, found without a branch a byte, or 64 in a
// block with the processor's vector compares.
#ifndef NATJOIN_TEXT_WORD_BYTES_H_
#define NATJOIN_TEXT_WORD_BYTES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

// The bytes that end a word (a name, a type, a value): the space, the
// comma and the parentheses. No text holds one.
inline constexpr std::string_view word_ending_bytes = " ,()";

constexpr bool ends_word(char c) { return c == ' ' || c == ',' || c == '(' || c == ')'; }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// The top bit of the first byte of `word` that is `c`, and maybe of bytes
// after it, but of none before: two operations fewer than bytes_equal, for
// a search that wants the first alone.
constexpr std::uint64_t first_equal(std::uint64_t word, char c) {
  const std::uint64_t v = word ^ (byte_ones * static_cast<unsigned char>(c));
  return (v - byte_ones) & ~v & byte_tops;
}

// The first byte whose top bit `marks` sets, from 0 (8 for none).
constexpr int first_marked(std::uint64_t marks) { return std::countr_zero(marks) / 8; }

// The top bits of the bytes before the first that `marks` sets (all eight
// for none).
constexpr std::uint64_t before_first(std::uint64_t marks) {
  return marks == 0 ? ~std::uint64_t{0} : (marks & (~marks + 1)) - 1;
}

// The top bit of each byte of `word` from 0x20 to 0x2f (the space, the
// comma, the parentheses, the quote and ten others), and maybe of bytes
// after the first of them, but of none before: one compare for the five
// bytes a text's end is looked for at.
constexpr std::uint64_t first_punctuation(std::uint64_t word) {
  const std::uint64_t shifted = word ^ (byte_ones * 0x20);
  return (shifted - byte_ones * 0x10) & ~shifted & byte_tops;
}

// The first byte from `p` on that ends a word or is a quote, or `end`.
// Eight bytes at a time where eight are left.
inline const char* word_or_quote_end(const char* p, const char* const end) {
  const auto wanted = [](char c) { return ends_word(c) || c == '\''; };
  while (end - p >= 8) {
    for (std::uint64_t marks = first_punctuation(load_word(p)); marks != 0; marks &= marks - 1) {
      const char* const at = p + first_marked(marks);
      if (wanted(*at)) return at;
    }
    p += 8;
  }
  while (p != end && !wanted(*p)) ++p;
  return p;
}

#if defined(__SSE2__)
// The bytes of the 64 at `block` that are `c`: bit k set for block[k].
inline std::uint64_t block_bytes_equal(const char* block, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)));
    bits |= static_cast<std::uint64_t>(found) << (16 * k);
  }
  return bits;
}
#endif

}  // namespace natjoin

#endif  // NATJOIN_TEXT_WORD_BYTES_H_
