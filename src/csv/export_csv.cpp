#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "output/output_file.h"
#include "output/text_sink.h"
#include "sys/error.h"
#include "sys/pipes.h"
#include "sys/scoped_fd.h"

namespace natjoin {
namespace {

// The lines of a file read through its descriptor in blocks of 1 MiB or
// more, each without its line feed; a last line without one is a line. The
// buffer grows to the longest line, and no byte is looked at twice.
class line_source {
 public:
  explicit line_source(int fd) : fd_(fd), buffer_(std::size_t{1} << 20) {}
  line_source(const line_source&) = delete;
  line_source& operator=(const line_source&) = delete;

  bool next(std::string_view& line) {
    for (;;) {
      char* const from = buffer_.data() + at_;
      if (const auto* feed = static_cast<const char*>(
              std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_))) {
        line = {from, static_cast<std::size_t>(feed - from)};
        at_ = scanned_ = static_cast<std::size_t>(feed + 1 - buffer_.data());
        return true;
      }
      scanned_ = end_;
      if (ended_) {
        if (at_ == end_) return false;
        line = {from, end_ - at_};
        at_ = scanned_ = end_;
        return true;
      }
      // The line under way goes to the front, and the block grows where
      // that line fills it.
      std::memmove(buffer_.data(), from, end_ - at_);
      end_ -= at_;
      scanned_ -= at_;
      at_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
      const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error_ = errno;
      if (n <= 0) ended_ = true;
      if (n > 0) end_ += static_cast<std::size_t>(n);
    }
  }
  // The errno of a failed read, or 0: the lines end at a failure.
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;       // where the next line starts
  std::size_t scanned_ = 0;  // looked at up to here, for a line feed
  std::size_t end_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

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
// their quotes (append_field).
bool write_row(std::string_view line, const std::vector<bool>& texts, text_sink& sink) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // Texts hold no comma: the values end at the commas.
    const std::size_t comma = k + 1 < texts.size() ? line.find(',', at) : line.size();
    if (comma == std::string_view::npos) return false;
    const std::string_view value = line.substr(at, comma - at);
    if (k > 0) sink.append(',');
    if (texts[k]) {
      if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return false;
      append_field(sink, value.substr(1, value.size() - 2));
    } else {
      sink.append(value);
    }
    at = comma + 1;
  }
  sink.append("\r\n");
  return true;
}

}  // namespace

int export_csv(const std::string& input, const std::string& output, std::ostream& out,
               std::ostream& err) {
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
  // query: what it wrote goes, and the search goes on.
  std::unique_ptr<output_file> written;
  std::unique_ptr<text_sink> sink;
  std::vector<bool> texts;
  std::string header;
  std::size_t empties = 0;
  std::size_t line_number = 0;
  std::size_t bad_row = 0;  // the first row of the result under way that is no row
  line_source lines(fd);
  std::string_view line;
  while (lines.next(line)) {
    ++line_number;
    if (line.empty()) {
      ++empties;
      if (written) {
        sink.reset();  // before the file it writes to
        written->discard();
        written.reset();
        bad_row = 0;
      }
      continue;
    }
    if (empties >= 2 && read_header(line, texts, header)) {
      sink.reset();
      if (written) written->discard();
      written = std::make_unique<output_file>();
      if (const int failure = written->open(path, 0666); failure != 0) {
        return fail(msg::cannot_write, output + ": " + std::strerror(failure));
      }
      sink = std::make_unique<text_sink>(written->stream());
      sink->append(header);
      bad_row = 0;
    } else if (written && bad_row == 0 && !write_row(line, texts, *sink)) {
      bad_row = line_number;
    }
    empties = 0;
  }
  if (lines.error() != 0) {
    return fail(csv_msg::cannot_read, input + ": " + std::strerror(lines.error()));
  }
  if (!written) {
    return fail(csv_msg::not_output,
                input +
                    ": error: no result: an output file ends in two empty lines, then a "
                    "line 'result(...)' and its rows");
  }
  if (bad_row != 0) {
    written->discard();
    return fail(csv_msg::not_output, input + ":" + std::to_string(bad_row) +
                                         ":1: error: a row of the result that its header does "
                                         "not describe");
  }
  sink->flush();
  if (const int failure = written->commit(); failure != 0) {
    return fail(msg::cannot_write, output + ": " + std::strerror(failure));
  }
  return 0;
}

}  // namespace natjoin
