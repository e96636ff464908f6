// Counting the row lines of a block before they are read, so that its
// columns are sized once.
//
// A block's row lines run up to the first line that ends it (blank, or
// spaces only: is_separator_line in lines.h) or to the end of the text. Lines are cut
// as line_reader cuts them (lines.h). Counting is a pass of its own over
// the block's text; most of it goes 64 bytes at a time, with every line
// feed, space and carriage return of the 64 found at once: only where one
// of the lines ending there could end the block (its line feed follows a
// space, a carriage return or another line feed), or a mark is due, are the
// lines taken one by one. That halves the count of a long block of short
// lines (strkey), until the pass waits on memory (doc/performance.md).
#ifndef NATJOIN_TEXT_LINE_COUNT_H_
#define NATJOIN_TEXT_LINE_COUNT_H_

#include <atomic>
#include <cstddef>
#include <string_view>
#include <vector>

namespace natjoin {

// The row lines of a stretch of text, up to the first line that ends the
// block or the end of the stretch.
struct stretch {
  // Where a row line begins, for one line every mark_every: where a second
  // thread may start reading.
  struct mark {
    std::size_t line;  // its number, from the stretch's first line, from 0
    const char* at;
  };
  static constexpr std::size_t mark_every = std::size_t{1} << 14;

  std::size_t lines = 0;
  // The bytes of the row lines, each counted without its line feed and one
  // carriage return before it, plus one.
  std::size_t bytes = 0;
  const char* end = nullptr;  // where the last row line ends (past its line feed)
  bool ends_block = false;    // a line that ends the block was found
  // Some byte of the row lines is beyond ASCII (or, at times, a byte after
  // them: false says only that none is).
  bool beyond_ascii = false;
  std::vector<mark> marks;  // the lines 0, mark_every, 2 * mark_every...
  // The bits of the longest row line's length (std::bit_width), counting a
  // carriage return before its line feed: each of its values is shorter.
  // Without exact_short_lines, lines shorter than 64 bytes may count as 63.
  int line_bits = 0;
};

// Counts the row lines of `text` (whole lines), and stops early, at a line
// due a mark, once `stop` is set. With `exact_short_lines`, line_bits is
// exact, at some cost on short lines.
stretch count_stretch(std::string_view text, bool exact_short_lines = true,
                      const std::atomic<bool>* stop = nullptr);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_LINE_COUNT_H_
