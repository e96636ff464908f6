// Cuts an in-memory query text into the lines the loader reads.
//
// A line is everything up to the next line feed, which is not part of it; a
// last line without a line feed is still a line, and a read fails only when
// nothing is left. One carriage return at the end of a line is dropped, so
// files with CR LF line ends read like files with LF alone.
#ifndef NATJOIN_TEXT_LINES_H_
#define NATJOIN_TEXT_LINES_H_

#include <cstring>
#include <string_view>

namespace natjoin {

class line_reader {
 public:
  // Requires: `text` outlives the reader and every line it hands out.
  explicit line_reader(std::string_view text) : rest_(text) {}

  // Sets `line` to the next line and returns true, or returns false when the
  // text is exhausted.
  bool read(std::string_view& line) {
    if (rest_.empty()) return false;
    const void* feed = std::memchr(rest_.data(), '\n', rest_.size());
    const std::size_t length =
        feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - rest_.data())
             : rest_.size();
    line = rest_.substr(0, length);
    rest_.remove_prefix(feed ? length + 1 : length);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;  // the text not read yet
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_LINES_H_
