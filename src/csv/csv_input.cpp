#include "csv/csv_input.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "csv/csv_reader.h"
#include "driver/report.h"
#include "output/paths.h"
#include "sys/io.h"
#include "sys/pipes.h"

namespace natjoin {
namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

[[noreturn]] void fail_reading(const std::string& path, int error) {
  throw csv_failure{csv_msg::cannot_read, path + ": " + std::strerror(error)};
}

// Reads up to `n` bytes, fewer only at the end of the file: from where the
// descriptor stands, or with `from_start` the file's first bytes, wherever
// it stands.
std::size_t read_up_to(int fd, char* to, std::size_t n, const std::string& path,
                       bool from_start = false) {
  int error = 0;
  const std::size_t got = natjoin::read_up_to(fd, to, n, error, from_start ? 0 : -1);
  if (error != 0) fail_reading(path, error);
  return got;
}

// The encoding a byte-order mark at the start of `head` names, and the
// mark's length; none for no mark, or UTF-8's, which the reader passes.
struct order_mark {
  const char* encoding = nullptr;
  std::size_t length = 0;
};
order_mark mark_of(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("\xFF\xFE\0\0"sv)) return {"UTF-32LE", 4};
  if (head.starts_with("\0\0\xFE\xFF"sv)) return {"UTF-32BE", 4};
  if (head.starts_with("\xFF\xFE"sv)) return {"UTF-16LE", 2};
  if (head.starts_with("\xFE\xFF"sv)) return {"UTF-16BE", 2};
  return {};
}

// The encoding whose NUL bytes the start of `head` shows, as ASCII
// written in it does: "a\0\0\0" UTF-32LE, "a\0b\0" UTF-16LE, ...; null
// for none.
const char* nul_pattern(std::string_view head) {
  if (head.size() < 2) return nullptr;
  const auto zero = [&](std::size_t k) { return k >= head.size() || head[k] == '\0'; };
  if (head.size() >= 4) {
    if (!zero(0) && zero(1) && zero(2) && zero(3)) return "UTF-32LE";
    if (zero(0) && zero(1) && zero(2) && !zero(3)) return "UTF-32BE";
  }
  if (!zero(0) && zero(1) && (head.size() < 4 || (!zero(2) && zero(3)))) return "UTF-16LE";
  if (zero(0) && !zero(1) && (head.size() < 4 || (zero(2) && !zero(3)))) return "UTF-16BE";
  return nullptr;
}

// The unnamed copy under way, and, for a conversion, where its text stands:
// the line and the character of the line that the next byte counted
// begins, for a refusal of the bytes that follow.
class copy_file {
 public:
  explicit copy_file(const std::string& path) : path_(path), fd_(open_unnamed_file()) {
    if (fd_.get() < 0) {
      throw csv_failure{csv_msg::cannot_read,
                        path + ": cannot copy it to the temporary directory " +
                            system_temp_directory() + ": " + std::strerror(errno)};
    }
  }

  void put(const char* data, std::size_t n) {
    if (const int failure = write_all(fd_.get(), data, n); failure != 0) {
      throw csv_failure{csv_msg::cannot_read,
                        path_ + ": cannot copy it to the temporary directory " +
                            system_temp_directory() + ": " + std::strerror(failure)};
    }
  }
  // Counts the lines and characters of the converted text `data`, for
  // place().
  void count(const char* data, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const char c = data[k];
      if (c == '\n' && after_cr_) {
        after_cr_ = false;
        continue;
      }
      after_cr_ = c == '\r';
      if (c == '\n' || c == '\r') {
        ++line_;
        characters_ = 0;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++characters_;
      }
    }
  }

  // "PATH:LINE:COL" of the next character counted.
  std::string place() const {
    return path_ + ":" + std::to_string(line_) + ":" + std::to_string(characters_ + 1);
  }
  scoped_fd& fd() { return fd_; }

 private:
  const std::string& path_;
  scoped_fd fd_;
  std::size_t line_ = 1;
  std::size_t characters_ = 0;
  bool after_cr_ = false;
};

// iconv's state, closed on every way out.
class converter {
 public:
  converter(const std::string& encoding, const std::string& path)
      : cd_(::iconv_open("UTF-8", encoding.c_str())) {
    // iconv_open's value for a failure is (iconv_t)-1.
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
      throw csv_failure{csv_msg::cannot_read,
                        path + ": error: the encoding '" + encoding +
                            "' is none the C library converts (`iconv --list` lists those it "
                            "knows)"};
    }
  }
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;
  ~converter() { ::iconv_close(cd_); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Copies what `fd` holds from where it stands, after the bytes `head`
// already read from it, into `to`, converted from `encoding` (empty: as it
// is).
void copy_input(int fd, std::string_view head, const std::string& encoding, const std::string& path,
                copy_file& to) {
  std::vector<char> in(block_bytes);
  std::copy(head.begin(), head.end(), in.begin());
  std::size_t carry = head.size();  // bytes at `in`'s front not yet converted
  if (encoding.empty()) {
    for (std::size_t n = carry; n > 0; n = read_up_to(fd, in.data(), in.size(), path)) {
      to.put(in.data(), n);
    }
    return;
  }
  const converter iconv(encoding, path);
  std::vector<char> out(2 * block_bytes);
  for (bool end = false; !end;) {
    const std::size_t n = read_up_to(fd, in.data() + carry, in.size() - carry, path);
    end = n == 0;
    char* from = in.data();
    std::size_t left = carry + n;
    while (left > 0) {
      char* put = out.data();
      std::size_t room = out.size();
      const std::size_t done = ::iconv(iconv.get(), &from, &left, &put, &room);
      const int error = errno;
      to.put(out.data(), static_cast<std::size_t>(put - out.data()));
      to.count(out.data(), static_cast<std::size_t>(put - out.data()));
      if (done != static_cast<std::size_t>(-1) || error == E2BIG) continue;
      if (error == EINVAL && !end) break;  // a character the next block ends
      char shown[8];
      std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned char>(*from));
      throw csv_failure{
          csv_msg::cannot_read,
          to.place() + ": error: " +
              (error == EINVAL ? std::string("the file ends inside a character")
                               : "the byte " + std::string(shown) + " begins no character") +
              " of " + encoding + "; --encoding names the file's encoding, if it is another"};
    }
    std::memmove(in.data(), from, left);
    carry = left;
  }
  char* put = out.data();
  std::size_t room = out.size();
  ::iconv(iconv.get(), nullptr, nullptr, &put, &room);
  to.put(out.data(), static_cast<std::size_t>(put - out.data()));
}

// Whether iconv's `name` is UTF-8, however spelled.
bool names_utf8(const std::string& name) {
  std::string plain;
  for (const char c : name) {
    if (c != '-' && c != '_')
      plain += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return plain == "UTF8";
}

}  // namespace

void csv_input::check_unchanged(const std::string& path) const {
  if (copied) return;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) fail_reading(path, errno);
  if (now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec) {
    throw csv_failure{csv_msg::cannot_read, path +
                                                ": error: the file changed while it was read; "
                                                "import it again once it is written"};
  }
}

csv_input open_csv_input(const std::string& path, const std::string& encoding) {
  csv_input input;
  const bool standard = path == "-";
  input.fd.reset(standard ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                          : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.fd.get() < 0) fail_reading(path, errno);
  struct stat info {};
  if (::fstat(input.fd.get(), &info) != 0) fail_reading(path, errno);
  if (S_ISDIR(info.st_mode)) fail_reading(path, EISDIR);
  // Standard input is read as a stream even from a file: it may stand
  // anywhere in it.
  const bool regular = S_ISREG(info.st_mode) && !standard;
  widen_pipe(input.fd.get());

  char head_bytes[4];
  // A regular file is read again from its start, or where it stands.
  const std::size_t head_size =
      read_up_to(input.fd.get(), head_bytes, sizeof head_bytes, path, regular);
  std::string_view head(head_bytes, head_size);

  std::string from = names_utf8(encoding) ? std::string() : encoding;
  if (encoding.empty()) {
    const order_mark mark = mark_of(head);
    if (mark.encoding != nullptr) {
      from = mark.encoding;
      if (regular && ::lseek(input.fd.get(), static_cast<off_t>(mark.length), SEEK_SET) < 0) {
        fail_reading(path, errno);
      }
      head.remove_prefix(mark.length);
      if (regular) head = {};
    } else if (const char* like = nul_pattern(head)) {
      throw csv_failure{csv_msg::cannot_read,
                        path + ":1:1: error: the file has the NUL bytes of " + std::string(like) +
                            " without its byte-order mark; --encoding " + like + " reads it"};
    }
  } else if (regular && !from.empty()) {
    head = {};  // read again from the start
  }
  if (regular && from.empty()) {
    input.opened = info;
    return input;
  }

  copy_file copy(path);
  copy_input(input.fd.get(), head, from, path, copy);
  input.fd.reset(copy.fd().release());
  input.encoding = from;
  input.copied = true;
  return input;
}

void report_failure(const csv_failure& failure, std::ostream& err, bool colour) {
  if (!failure.at) {
    err << "natjoin-csv: " << failure.detail << '\n' << std::flush;
    return;
  }
  const csv_place& at = *failure.at;
  // The line, read again as the readers read it; a window of it is shown.
  std::string line;
  if (at.fd >= 0) {
    csv_reader reader(at.fd, at.delimiter);
    reader.restart(0);
    if (reader.skip_lines(at.line - 1)) line = reader.read_line(at.column + 4096);
  }
  const reporter report(err, at.path, {}, colour, "natjoin-csv");
  report.print_error_at(at.path, at.line, at.column - 1, line, failure.detail);
}

}  // namespace natjoin
