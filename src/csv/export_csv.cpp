#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ios>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "driver/report.h"
#include "output/output_file.h"
#include "output/paths.h"
#include "output/text_sink.h"
#include "sys/error.h"
#include "sys/io.h"
#include "sys/pipes.h"
#include "sys/scoped_fd.h"
#include "text/word_bytes.h"

namespace natjoin {
namespace {

// The bytes of a file read through its descriptor in blocks of 1 MiB or
// more: a window that the caller drops from the front and that more()
// widens at the back. The buffer grows to the longest line.
class byte_source {
 public:
  explicit byte_source(int fd) : fd_(fd), buffer_(std::size_t{1} << 20) {}
  byte_source(const byte_source&) = delete;
  byte_source& operator=(const byte_source&) = delete;

  std::string_view window() const { return {buffer_.data() + at_, end_ - at_}; }
  void drop(std::size_t n) {
    at_ += n;
    scanned_ = at_;
  }

  // Reads more bytes behind the window; false at the end of the file or
  // on a failure (error()).
  bool more() {
    if (ended_) return false;
    std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
    end_ -= at_;
    scanned_ -= at_;
    at_ = 0;
    if (end_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
    const std::size_t n = read_once(fd_, buffer_.data() + end_, buffer_.size() - end_, error_);
    if (n == 0) {
      ended_ = true;
      return false;
    }
    end_ += n;
    return true;
  }

  // The line at the window's front, without its line feed (`fed` says
  // whether it has one: a last line may not), read in whole; false at the
  // end of the file. No byte is looked at twice for its line feed.
  bool front_line(std::string_view& line, bool& fed) {
    for (;;) {
      if (const auto* feed = static_cast<const char*>(
              std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_))) {
        line = {buffer_.data() + at_, static_cast<std::size_t>(feed - buffer_.data()) - at_};
        scanned_ = static_cast<std::size_t>(feed - buffer_.data());
        fed = true;
        return true;
      }
      scanned_ = end_;
      if (!more()) {
        line = window();
        fed = false;
        return !line.empty();
      }
    }
  }

  // The errno of a failed read, or 0: the bytes end at a failure.
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;       // where the window starts
  std::size_t scanned_ = 0;  // looked at up to here, for a line feed
  std::size_t end_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

// The line feeds of `text`, eight bytes at a time.
std::size_t feeds_in(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    count += static_cast<std::size_t>(
        ((bytes_equal(load_word(text.data() + at), '\n') >> 7) * byte_ones) >> 56);
  }
  for (; at < text.size(); ++at) count += text[at] == '\n' ? 1 : 0;
  return count;
}

// The first comma from `at`, or `end`, eight bytes at a time; `quote` is
// set where a double quote comes before it.
const char* value_end(const char* at, const char* const end, bool& quote) {
  for (; end - at >= 8; at += 8) {
    const std::uint64_t word = load_word(at);
    const std::uint64_t commas = bytes_equal(word, ',');
    const std::uint64_t quotes = bytes_equal(word, '"');
    if (commas != 0) {
      quote = quote || (quotes & before_first(commas)) != 0;
      return at + first_marked(commas);
    }
    quote = quote || quotes != 0;
  }
  for (; at != end && *at != ','; ++at) quote = quote || *at == '"';
  return at;
}

// Where a result may start: two empty lines, then "result(".
constexpr std::string_view result_mark = "\n\nresult(";

// Drops the window up to the next line that follows two empty lines and
// begins "result(", the line from which a result may start: true with that
// line at the window's front, false at the end of the file. `after_feed`
// tells whether the byte before the window is a line feed (or the window
// is at the file's start), `line` is the number of the window's first
// line; both are kept.
bool to_next_candidate(byte_source& in, bool& after_feed, std::size_t& line) {
  const auto drop = [&](std::string_view window, std::size_t n) {
    if (n == 0) return;
    line += feeds_in(window.substr(0, n));
    after_feed = window[n - 1] == '\n';
    in.drop(n);
  };
  for (;;) {
    const std::string_view window = in.window();
    for (std::size_t from = 0; from + result_mark.size() <= window.size();) {
      const void* const hit = ::memmem(window.data() + from, window.size() - from,
                                       result_mark.data(), result_mark.size());
      if (hit == nullptr) break;
      const std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(hit) - window.data());
      // The first line feed ends a line, not one more empty one.
      if (at == 0 ? after_feed : window[at - 1] == '\n') {
        drop(window, at + 2);
        return true;
      }
      from = at + 1;
    }
    // A mark may begin in the last bytes, which stay with the one before.
    drop(window, window.size() - std::min(window.size(), result_mark.size()));
    if (!in.more()) return false;
  }
}

// Appends `value` to `out` (a string or a text_sink) as a CSV field: in
// double quotes, its own doubled, where it holds one. (A name or a text of
// an output file holds no comma and no line break.)
template <class Out>
void append_field(Out& out, std::string_view value) {
  if (value.find('"') == std::string_view::npos) {
    out.append(value);
    return;
  }
  out.append(std::string_view("\""));
  for (std::size_t at = 0;;) {
    const std::size_t quote = value.find('"', at);
    out.append(value.substr(at, quote == std::string_view::npos ? quote : quote + 1 - at));
    if (quote == std::string_view::npos) break;
    out.append(std::string_view("\""));  // doubled
    at = quote + 1;
  }
  out.append(std::string_view("\""));
}

// The columns of a "result(name type, ...)" line: whether each holds
// texts, and the names, written as a CSV line into `header`; false when
// the line is no such header.
bool read_header(std::string_view line, std::vector<bool>& texts, std::string& header) {
  constexpr std::string_view start = "result(";
  if (!line.starts_with(start) || !line.ends_with(')')) return false;
  std::string_view rest = line.substr(start.size(), line.size() - start.size() - 1);
  texts.clear();
  header.clear();
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    const std::string_view column = rest.substr(0, comma);
    const std::size_t space = column.rfind(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view name = column.substr(0, space);
    const std::string_view type = column.substr(space + 1);
    if (type != "int" && !type.starts_with("char(")) return false;
    texts.push_back(type != "int");
    if (!header.empty()) header += ',';
    append_field(header, name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  header += "\r\n";
  return true;
}

// A row line of the result as a CSV line: ints as they are, texts without
// their quotes (append_field); false when it is no row of `texts`.
bool write_row(std::string_view line, const std::vector<bool>& texts, text_sink& sink) {
  const char* at = line.data();
  const char* const end = at + line.size();
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // Texts hold no comma: the values end at the commas, the last at the
    // line's end.
    const char* const start = at;
    bool quote = false;
    at = value_end(at, end, quote);
    const bool last = k + 1 == texts.size();
    if (last != (at == end)) return false;
    std::string_view value(start, static_cast<std::size_t>(at - start));
    if (texts[k]) {
      if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return false;
      value = value.substr(1, value.size() - 2);
    }
    if (quote) {
      append_field(sink, value);
    } else if (value.empty() && texts.size() == 1) {
      sink.append(std::string_view("\"\""));  // a blank line would read as no record
    } else {
      sink.append(value);
    }
    if (!last) {
      sink.append(',');
      ++at;
    }
  }
  sink.append("\r\n");
  return true;
}

// Bytes held back: in memory up to 1 MiB, past that in an unnamed file of
// the system's temporary directory, which goes with the process.
class held_bytes : public std::streambuf {
 public:
  held_bytes() = default;
  held_bytes(const held_bytes&) = delete;
  held_bytes& operator=(const held_bytes&) = delete;
  ~held_bytes() override = default;

  void clear() {
    memory_.clear();
    if (spill_.get() >= 0 && ::ftruncate(spill_.get(), 0) != 0 && error_ == 0) error_ = errno;
    size_ = 0;
  }
  // The errno of the first failure to hold a byte, or 0.
  int error() const { return error_; }
  // Whether `n` more bytes would still be held in memory.
  bool in_memory_with(std::size_t n) const {
    return spill_.get() < 0 && memory_.size() + n <= in_memory;
  }

  // Writes what is held to `to`.
  void copy_to(std::ostream& to) const {
    if (spill_.get() < 0) {
      to.write(memory_.data(), static_cast<std::streamsize>(memory_.size()));
      return;
    }
    std::vector<char> block(std::size_t{1} << 20);
    for (off_t at = 0; at < size_;) {
      int error = 0;
      const std::size_t n = read_up_to(spill_.get(), block.data(), block.size(), error, at);
      if (n == 0) {
        to.setstate(std::ios::badbit);
        return;
      }
      to.write(block.data(), static_cast<std::streamsize>(n));
      at += static_cast<off_t>(n);
    }
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const auto n = static_cast<std::size_t>(size);
    if (error_ != 0) return 0;
    if (in_memory_with(n)) {
      memory_.append(data, n);
      return size;
    }
    if (spill_.get() < 0) {
      if (!open_file() || !put(memory_.data(), memory_.size())) return 0;
      memory_.clear();
    }
    return put(data, n) ? size : 0;
  }

 private:
  static constexpr std::size_t in_memory = std::size_t{1} << 20;

  bool open_file() {
    const int fd = open_unnamed_file();
    if (fd < 0) error_ = errno;
    spill_.reset(fd);
    return fd >= 0;
  }
  bool put(const char* data, std::size_t n) {
    if (const int failure = write_all(spill_.get(), data, n, size_); failure != 0) {
      error_ = failure;
      return false;
    }
    size_ += static_cast<off_t>(n);
    return true;
  }

  std::string memory_;
  scoped_fd spill_;  // the unnamed file, past the first MiB
  off_t size_ = 0;
  int error_ = 0;
};

// Where the result under way goes. Its first MiB is held in memory. Past
// that, an output a temporary file can replace (output/output_file.h) gets
// it in that file; one that cannot take a byte back (a pipe, a terminal, a
// descriptor written in place) keeps it held, in an unnamed file. When the
// input ends, the result is put in place: the temporary file renamed over
// the output, or the held bytes written to it. So a block of the query
// named result, which an empty line shows to be none, never reaches the
// output, and one below 1 MiB costs no file at all.
class result_target : public std::streambuf {
 public:
  explicit result_target(const char* path) : path_(path) {}

  // The result under way was none: what it wrote goes.
  void drop() {
    if (file_) file_->discard();
    file_.reset();
    held_.clear();
  }
  // The errno of the first failure to take the result, or 0.
  int error() const { return error_ != 0 ? error_ : held_.error(); }

  // Puts the result in place; 0, or the errno of the step that failed.
  int finish() {
    if (error() != 0) return error();
    if (!file_) {
      file_ = std::make_unique<output_file>();
      if (const int failure = file_->open(path_, 0666); failure != 0) return failure;
      held_.copy_to(file_->stream());
    }
    return file_->commit();
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (error() != 0) return 0;
    if (!file_ && !streamed_ && !held_.in_memory_with(static_cast<std::size_t>(size))) {
      // Past the first MiB: into a temporary file, where the output takes one.
      file_ = std::make_unique<output_file>();
      const int failure = file_->open(path_, 0666, output_file::placement::temporary_only);
      if (failure == ENOTSUP) {
        file_.reset();
        streamed_ = true;
      } else if (failure != 0) {
        file_.reset();
        error_ = failure;
        return 0;
      } else {
        held_.copy_to(file_->stream());
        held_.clear();
      }
    }
    if (file_) {
      file_->stream().write(data, size);
      return file_->stream() ? size : 0;
    }
    return held_.sputn(data, size);
  }

 private:
  const char* path_;
  std::unique_ptr<output_file> file_;  // the temporary file, past the first MiB
  bool streamed_ = false;              // the output takes no temporary file: all is held
  held_bytes held_;
  int error_ = 0;
};

}  // namespace

int export_csv(const std::string& input, const std::string& output, std::ostream& out,
               std::ostream& err, bool colour) {
  const auto fail = [&](const char* message, const std::string& detail) {
    out << message << '\n' << std::flush;
    err << "natjoin-csv: " << detail << '\n';
    return 1;
  };
  const scoped_fd opened(input == "-" ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = input == "-" ? STDIN_FILENO : opened.get();
  if (fd < 0) return fail(csv_msg::cannot_read, input + ": " + std::strerror(errno));
  widen_pipe(fd);
  const char* const path = output == "-" ? "/dev/stdout" : output.c_str();
  // The result under way: a "result(" line after two empty lines, and the
  // rows after it. An empty line after it shows it was a block of the
  // query: what it wrote goes, and the search goes on from that line.
  result_target target(path);
  std::ostream target_stream(&target);
  bool started = false;
  std::unique_ptr<text_sink> sink;
  std::vector<bool> texts;
  std::string header;
  std::size_t bad_row = 0;  // the first row of the result under way that is no row
  std::string bad_text;     // its line, as far as a report shows it
  byte_source in(fd);
  bool after_feed = true;
  std::size_t line_number = 1;
  std::string_view line;
  bool fed = false;
  while (to_next_candidate(in, after_feed, line_number)) {
    in.front_line(line, fed);
    if (!read_header(line, texts, header)) continue;  // the search goes on past it
    sink.reset();                                     // before the file it writes to
    target.drop();
    started = true;
    sink = std::make_unique<text_sink>(target_stream);
    sink->append(header);
    bad_row = 0;
    bool empty = false;
    for (;;) {
      in.drop(line.size() + (fed ? 1 : 0));
      ++line_number;
      if (!in.front_line(line, fed)) break;
      if (line.empty()) {
        empty = true;
        break;
      }
      if (bad_row == 0 && !write_row(line, texts, *sink)) {
        bad_row = line_number;
        bad_text = std::string(line.substr(0, 4096));
      }
      if (const int failure = target.error(); failure != 0) {
        return fail(msg::cannot_write, output + ": " + std::strerror(failure));
      }
    }
    if (!empty) break;  // the end of the file: this is the result
    sink.reset();
    target.drop();
    started = false;
    after_feed = true;
  }
  if (in.error() != 0) {
    return fail(csv_msg::cannot_read, input + ": " + std::strerror(in.error()));
  }
  if (!started) {
    return fail(csv_msg::not_output,
                input +
                    ": error: no result: an output file ends in two empty lines, then a "
                    "line 'result(...)' and its rows");
  }
  if (bad_row != 0) {
    target.drop();
    out << csv_msg::not_output << '\n' << std::flush;
    reporter(err, input, {}, colour, "natjoin-csv")
        .print_error_at(input, bad_row, 0, bad_text,
                        "a row of the result that its header does not describe");
    return 1;
  }
  sink->flush();
  if (const int failure = target.finish(); failure != 0) {
    return fail(msg::cannot_write, output + ": " + std::strerror(failure));
  }
  return 0;
}

}  // namespace natjoin
