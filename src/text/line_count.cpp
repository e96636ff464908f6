#include "text/line_count.h"

#include <cstdint>
#include <cstring>

#include "text/read_table.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace natjoin {
namespace {

#if defined(__SSE2__)
// The line feeds, spaces and carriage returns of 64 bytes, as bits.
struct block_bytes {
  std::uint64_t feeds = 0;
  std::uint64_t spaces = 0;
  std::uint64_t returns = 0;
};

block_bytes bytes_of(const char* block) {
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  block_bytes found;
  for (std::size_t k = 0; k < 4; ++k) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const auto bits = [&](__m128i c) {
      return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, c)))}
             << (16 * k);
    };
    found.feeds |= bits(feed);
    found.spaces |= bits(space);
    found.returns |= bits(carriage_return);
  }
  return found;
}
#endif

}  // namespace

stretch count_stretch(std::string_view text, const std::atomic<bool>* stop) {
  stretch found;
  const char* const last = text.data() + text.size();
  const char* line_start = text.data();
  found.end = line_start;
  // Takes the line from line_start to `feed` (or to the end of the text),
  // as the reader will read it; false when it ends the block or the count
  // stops there.
  const auto take = [&](const char* feed) {
    std::string_view line(line_start, static_cast<std::size_t>(feed - line_start));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_separator_line(line)) {
      found.ends_block = true;
      return false;
    }
    if (found.lines % stretch::mark_every == 0) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
      found.marks.push_back({found.lines, line_start});
    }
    ++found.lines;
    found.bytes += line.size() + 1;
    line_start = feed == last ? last : feed + 1;
    found.end = line_start;
    return true;
  };

  const char* block = text.data();
#if defined(__SSE2__)
  // Whether the byte before `block` is a line feed, space or carriage
  // return (at the start: a line starts there, as after a line feed).
  bool after_blank = true;
  for (; last - block >= 64; block += 64) {
    const block_bytes b = bytes_of(block);
    const std::uint64_t blank = b.feeds | b.spaces | b.returns;
    // The line feeds that may end a line of spaces or an empty one, or end
    // a line in a carriage return, which the reader drops.
    const std::uint64_t suspect = b.feeds & (blank << 1 | (after_blank ? 1 : 0));
    after_blank = (blank >> 63) != 0;
    if (b.feeds == 0) continue;
    const auto ending = static_cast<std::size_t>(__builtin_popcountll(b.feeds));
    const std::size_t before_mark =
        (stretch::mark_every - found.lines % stretch::mark_every) % stretch::mark_every;
    if (suspect == 0 && before_mark >= ending) {
      // Row lines all, none due a mark, none with a carriage return to
      // drop: counted at once, each of its bytes and its line feed.
      const char* const after = block + 64 - __builtin_clzll(b.feeds);
      found.lines += ending;
      found.bytes += static_cast<std::size_t>(after - line_start);
      line_start = after;
      found.end = after;
      continue;
    }
    for (std::uint64_t feeds = b.feeds; feeds != 0; feeds &= feeds - 1) {
      if (!take(block + __builtin_ctzll(feeds))) return found;
    }
  }
#endif
  // The rest, line by line. No line feed lies between line_start and block.
  while (line_start < last) {
    const char* const from = line_start > block ? line_start : block;
    const auto* feed =
        static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(last - from)));
    if (!take(feed != nullptr ? feed : last)) break;
  }
  return found;
}

}  // namespace natjoin
