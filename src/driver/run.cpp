#include "driver/run.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "driver/output_file.h"
#include "error.h"
#include "join/join.h"
#include "text/lines.h"
#include "text/read_table.h"
#include "text/scanner.h"

namespace natjoin {
namespace {

constexpr char usage[] = "usage: natjoin QUERY_FILE OUTPUT_FILE";

// Between blocks, a line of spaces and tabs is blank.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The text of the query file. A regular file is mapped, which spares the
// kernel zeroing and copying a buffer as large as the file; anything else is
// read. A file that cannot be opened or read gives the empty text: such a
// query fails on its join line.
class query_text {
 public:
  // `output_path` names the file the run will write: when it is the query
  // file itself, the text is copied, since truncating the output would pull
  // a mapped text away.
  query_text(const char* path, const char* output_path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    struct stat output {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    const bool same = ::stat(output_path, &output) == 0 && output.st_dev == info.st_dev &&
                      output.st_ino == info.st_ino;
    if (regular && !same) {
      const auto size = static_cast<std::size_t>(info.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (mapped != MAP_FAILED) {
        mapped_ = static_cast<const char*>(mapped);
        mapped_size_ = size;
      }
    }
    if (!mapped_) read_all(fd, regular ? static_cast<std::size_t>(info.st_size) : 0);
    ::close(fd);
  }
  query_text(const query_text&) = delete;
  query_text& operator=(const query_text&) = delete;
  ~query_text() {
    if (mapped_) ::munmap(const_cast<char*>(mapped_), mapped_size_);
  }

  std::string_view text() const {
    return mapped_ ? std::string_view(mapped_, mapped_size_)
                   : std::string_view(copy_.data(), copy_.size());
  }

 private:
  // Reads until the end, not up to the size: a file can grow, and a pipe has
  // no size at all.
  void read_all(int fd, std::size_t size_hint) {
    copy_.reserve(size_hint + 1);
    for (;;) {
      if (copy_.size() == copy_.capacity())
        copy_.reserve(std::max<std::size_t>(1 << 16, 2 * copy_.size()));
      const std::size_t old_size = copy_.size();
      copy_.resize(copy_.capacity());  // leaves the new chars unwritten
      const ssize_t n = ::read(fd, copy_.data() + old_size, copy_.size() - old_size);
      copy_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) copy_.clear();
      if (n <= 0) return;
    }
  }

  const char* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  big_vector<char> copy_;
};

void write_output_file(const char* path, std::string_view query, const table& result) {
  // Everything that allocates comes before the file is created or truncated.
  const table_writer writer(result);
  output_file file;
  text_sink sink(file.stream());
  if (!file.open(path)) throw error(msg::cannot_write);
  write_output(sink, query, writer);
  sink.flush();
  if (!file.close()) throw error(msg::cannot_write);
}

}  // namespace

std::vector<std::string> parse_join_line(std::string_view line) {
  scanner scan(line);
  scan.expect(tok_join);
  scan.expect(tok_lparen);
  std::vector<std::string> names;
  do {
    scan.assert_kind(tok_ident);
    names.emplace_back(scan.text());
    scan.next();
  } while (scan.accept(tok_comma));
  scan.expect(tok_rparen);
  return names;
}

std::vector<std::string> load_query(std::string_view query, tables& registry) {
  line_reader lines(query);
  std::string_view line;
  if (!lines.read(line)) line = {};
  std::vector<std::string> names = parse_join_line(line);
  while (lines.read(line)) {
    if (!is_blank(line)) read_table(lines, line, registry);
  }
  return names;
}

const table& evaluate(std::string_view query, tables& registry) {
  const std::vector<std::string> names = load_query(query, registry);
  return lookup(registry, fold(registry, names));
}

void write_output(text_sink& out, std::string_view query, const table_writer& result) {
  out.append(query);
  if (query.empty() || query.back() != '\n') out.append('\n');
  out.append("\n\nresult");
  result.write(out);
}

int run(std::span<const char* const> args, std::ostream& out) {
  if (args.size() == 2) {
    const std::string_view only = args[1];
    if (only == "--help") {
      out << usage << '\n';
      return 0;
    }
    if (only == "--version") {
      out << "natjoin " << NATJOIN_VERSION << '\n';
      return 0;
    }
  }
  if (args.size() < 3) {
    out << usage << '\n';
    return 1;
  }
  try {
    const query_text file(args[1], args[2]);
    const std::string_view query = file.text();
    tables registry;  // after `file`, whose text its tables view
    const table& result = evaluate(query, registry);
    write_output_file(args[2], query, result);
    return 0;
  } catch (const error& e) {
    out << e.what() << '\n' << std::flush;
  } catch (const std::bad_alloc&) {
    out << msg::out_of_memory << '\n' << std::flush;
  }
  return 1;
}

}  // namespace natjoin
