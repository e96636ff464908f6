#include "text/line_count.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "text/characters.h"
#include "text/lines.h"

namespace natjoin {
namespace {

// The bits of the longest line that both starts and ends among the 64 bytes
// whose line feeds are `feeds`: of the longest run of zeros with a one on
// each side. Without branches: most blocks of short lines pass here.
// Requires: feeds != 0.
int inner_line_bits(std::uint64_t feeds) {
  const int low = __builtin_ctzll(feeds);
  const int high = 63 - __builtin_clzll(feeds);
  // The bytes strictly between the first feed and the last that are none;
  // after each step, a bit is left where a run twice as long begins.
  std::uint64_t run = ~feeds & (~std::uint64_t{0} >> (63 - high)) & (~std::uint64_t{0} << low);
  int bits = static_cast<int>(run != 0);
  for (int width = 1; width < 32; width *= 2) {
    run &= run >> width;
    bits += static_cast<int>(run != 0);
  }
  return bits;
}

}  // namespace

// One function, though long: the 64-byte pass and the line-by-line pass share
// the running count and the start of the line, which the 64-byte pass keeps
// in registers.
stretch count_stretch(std::string_view text, bool exact_short_lines,
                      const std::atomic<bool>* stop) {
  stretch found;
  const char* const last = text.data() + text.size();
  const char* line_start = text.data();
  found.end = line_start;
  // The longest line counted one by one or first in its 64 bytes, and the
  // bits of the longest of those within 64 bytes: 6 unless asked for.
  std::size_t longest = 0;
  int inner_bits = exact_short_lines ? 0 : 6;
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
    longest = std::max(longest, static_cast<std::size_t>(feed - line_start));  // with a CR
    line_start = feed == last ? last : feed + 1;
    found.end = line_start;
    return true;
  };

  const char* block = text.data();
#if defined(__SSE2__)
  // Whether the byte before `block` is a line feed, space or carriage
  // return (at the start: a line starts there, as after a line feed).
  bool after_blank = true;
  __m128i high = _mm_setzero_si128();  // the bytes so far, or'ed
  for (; last - block >= 64; block += 64) {
    const std::uint64_t feeds = block_bytes_equal(block, '\n');
    // Bytes past the stretch's end may set the flag too: it only asks for
    // a closer look.
    high = or_bytes(high, block);
    const std::uint64_t blank =
        feeds | block_bytes_equal(block, ' ') | block_bytes_equal(block, '\r');
    // The line feeds that may end a line of spaces or an empty one, or end
    // a line in a carriage return, which the reader drops.
    const std::uint64_t suspect = feeds & (blank << 1 | (after_blank ? 1 : 0));
    after_blank = (blank >> 63) != 0;
    if (feeds == 0) continue;
    const auto ending = static_cast<std::size_t>(__builtin_popcountll(feeds));
    const std::size_t before_mark =
        (stretch::mark_every - found.lines % stretch::mark_every) % stretch::mark_every;
    if (suspect == 0 && before_mark >= ending) {
      // Row lines all, none due a mark, none with a carriage return to
      // drop: counted at once, each of its bytes and its line feed.
      const char* const after = block + 64 - __builtin_clzll(feeds);
      longest =
          std::max(longest, static_cast<std::size_t>(block + __builtin_ctzll(feeds) - line_start));
      if (exact_short_lines) inner_bits = std::max(inner_bits, inner_line_bits(feeds));
      found.lines += ending;
      found.bytes += static_cast<std::size_t>(after - line_start);
      line_start = after;
      found.end = after;
      continue;
    }
    for (std::uint64_t left = feeds; left != 0; left &= left - 1) {
      if (!take(block + __builtin_ctzll(left))) {
        found.beyond_ascii = beyond_ascii(high);
        found.line_bits = std::max(inner_bits, static_cast<int>(std::bit_width(longest)));
        return found;
      }
    }
  }
  found.beyond_ascii = beyond_ascii(high);
#endif
  found.beyond_ascii =
      found.beyond_ascii || has_non_ascii({block, static_cast<std::size_t>(last - block)});
  // The rest, line by line. No line feed lies between line_start and block.
  while (line_start < last) {
    const char* const from = line_start > block ? line_start : block;
    const auto* feed =
        static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(last - from)));
    if (!take(feed != nullptr ? feed : last)) break;
  }
  found.line_bits = std::max(inner_bits, static_cast<int>(std::bit_width(longest)));
  return found;
}

}  // namespace natjoin
