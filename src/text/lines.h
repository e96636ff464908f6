// Cuts an in-memory query text into the lines the loader reads.
//
// A line is everything up to the next line feed, which is not part of it; a
// last line without a line feed is still a line, and a read fails only when
// nothing is left. One carriage return at the end of a line is dropped, so
// files with CR LF line ends read like files with LF alone.
#ifndef NATJOIN_TEXT_LINES_H_
#define NATJOIN_TEXT_LINES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/word_bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {

#if defined(__SSE2__)
// `so_far` with the bits of the 64 bytes at `block` or'ed in: its high bits
// tell whether any byte is beyond ASCII (beyond_ascii()).
inline __m128i or_bytes(__m128i so_far, const char* block) {
  for (std::size_t k = 0; k < 4; ++k) {
    so_far =
        _mm_or_si128(so_far, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k)));
  }
  return so_far;
}
inline bool beyond_ascii(__m128i bytes) { return _mm_movemask_epi8(bytes) != 0; }
#endif

class line_reader {
 public:
  // Requires: `text` outlives the reader and every line it hands out.
  explicit line_reader(std::string_view text)
      : next_(text.data()), end_(text.data() + text.size()), block_(text.data()) {}

  // Sets `line` to the next line and returns true, or returns false when the
  // text is exhausted.
  bool read(std::string_view& line) {
    if (next_ == end_) return false;
    const char* feed = find_feed();
    const char* stop = feed ? feed : end_;
    line = std::string_view(next_, static_cast<std::size_t>(stop - next_));
    next_ = feed ? feed + 1 : end_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  // The text from where the next line begins on: empty when the text is
  // exhausted.
  std::string_view rest() const {
    return std::string_view(next_, static_cast<std::size_t>(end_ - next_));
  }

  // Goes on reading at `at`, which must begin a line of the text at or
  // after rest().
  void skip_to(const char* at) {
    next_ = at;
    block_ = at;
    scanned_ = false;
  }

 private:
  // The next line feed at or after next_, or null. Lines are short, so
  // rather than a search per line, the reader finds every line feed of a
  // 64-byte block at once and keeps them as bits of `feeds_`.
  const char* find_feed() {
#if defined(__SSE2__)
    while (end_ - block_ >= 64) {
      if (!scanned_) {
        feeds_ = block_bytes_equal(block_, '\n');
        scanned_ = true;
      }
      // Only the feeds at or after next_ are left to hand out.
      const std::ptrdiff_t passed = next_ - block_;
      std::uint64_t live = feeds_;
      if (passed > 0) live = passed >= 64 ? 0 : live & (~std::uint64_t{0} << passed);
      if (live != 0) return block_ + __builtin_ctzll(live);
      block_ += 64;
      scanned_ = false;
    }
#endif
    // Fewer than 64 bytes are left; those before block_ hold no feed.
    const char* from = next_ > block_ ? next_ : block_;
    return static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end_ - from)));
  }

  const char* next_;         // the start of the next line
  const char* end_;          // the end of the text
  const char* block_;        // the 64-byte block `feeds_` describes
  std::uint64_t feeds_ = 0;  // bit k: block_[k] is a line feed
  bool scanned_ = false;     // whether block_ has been scanned
};

// Whether `line` ends a table block: nothing but spaces. A tab makes it a
// row line (between blocks, query.h's rule is wider).
inline bool is_separator_line(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace natjoin

#endif  // NATJOIN_TEXT_LINES_H_
