// A buffer in front of an output stream, so that output leaves in large
// writes rather than a write per value or per line.
#ifndef NATJOIN_OUTPUT_TEXT_SINK_H_
#define NATJOIN_OUTPUT_TEXT_SINK_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>

namespace natjoin {

class text_sink {
 public:
  // Requires: `out` outlives the sink.
  explicit text_sink(std::ostream& out, std::size_t capacity = std::size_t{1} << 20)
      : out_(out),
        owned_(std::make_unique_for_overwrite<char[]>(capacity)),
        buffer_(owned_.get()),
        capacity_(capacity) {}
  // A sink over a buffer of the caller's, which allocates nothing.
  // Requires: `buffer` outlives the sink and is not empty.
  text_sink(std::ostream& out, std::span<char> buffer)
      : out_(out), buffer_(buffer.data()), capacity_(buffer.size()) {}
  text_sink(const text_sink&) = delete;
  text_sink& operator=(const text_sink&) = delete;
  // Does not flush: a sink left without flush() writes nothing more.
  ~text_sink() = default;

  void append(char c) {
    if (used_ == capacity_) flush();
    buffer_[used_++] = c;
  }

  void append(std::string_view text) {
    if (text.empty()) return;  // an empty text may have no data pointer
    if (text.size() > capacity_ - used_) {
      flush();
      if (text.size() > capacity_) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
      }
    }
    copy(buffer_ + used_, text);
    used_ += text.size();
  }

  // `text` between single quotes.
  void append_quoted(std::string_view text) {
    if (text.size() + 2 > capacity_ - used_) {
      append('\'');
      append(text);
      append('\'');
      return;
    }
    char* out = buffer_ + used_;
    out[0] = '\'';
    if (!text.empty()) copy(out + 1, text);
    out[text.size() + 1] = '\'';
    used_ += text.size() + 2;
  }

  // Decimal digits, "-" before a negative value, no padding.
  void append(std::int32_t value) {
    constexpr std::size_t longest = 11;  // "-2147483648"
    if (capacity_ - used_ < longest) flush();
    char* start = buffer_ + used_;
    used_ += static_cast<std::size_t>(std::to_chars(start, start + longest, value).ptr - start);
  }

  // Hands everything buffered to the stream; the stream reports failures.
  // The bytes held in the buffer, not yet flushed: its first pending().
  std::size_t pending() const { return used_; }

  void flush() {
    out_.write(buffer_, static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  // memcpy, with the short texts of table values (up to 16 bytes) copied as
  // two overlapping words rather than through a library call each, which
  // costs more than the copy of so few bytes (doc/performance.md).
  // Requires: `text` is not empty.
  static void copy(char* to, std::string_view text) {
    const char* from = text.data();
    const std::size_t n = text.size();
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      copy_word<std::uint64_t>(to, from);
      copy_word<std::uint64_t>(to + n - 8, from + n - 8);
    } else if (n >= 4) {
      copy_word<std::uint32_t>(to, from);
      copy_word<std::uint32_t>(to + n - 4, from + n - 4);
    } else {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  template <class Word>
  static void copy_word(char* to, const char* from) {
    Word w;
    std::memcpy(&w, from, sizeof w);
    std::memcpy(to, &w, sizeof w);
  }

  std::ostream& out_;
  std::unique_ptr<char[]> owned_;  // empty over a caller's buffer
  char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_TEXT_SINK_H_
