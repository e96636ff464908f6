#include "driver/run.h"

#include <fcntl.h>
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

// The whole file, or nothing when it cannot be opened or read (a missing
// file, a directory): such a query reads like an empty one, which fails on
// its join line.
std::string read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    text.reserve(static_cast<std::size_t>(info.st_size) + 1);
  }
  // Read until the end, not up to the size: a file can grow, and a pipe has
  // no size at all.
  bool failed = false;
  for (;;) {
    if (text.size() == text.capacity()) text.reserve(std::max<std::size_t>(1 << 16, 2 * text.size()));
    const std::size_t old_size = text.size();
    text.resize(text.capacity());
    const ssize_t n = ::read(fd, text.data() + old_size, text.size() - old_size);
    text.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
  }
  ::close(fd);
  if (failed) text.clear();
  return text;
}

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

const table& evaluate(std::string_view query, tables& registry) {
  line_reader lines(query);
  std::string_view line;
  if (!lines.read(line)) line = {};
  const std::vector<std::string> names = parse_join_line(line);
  while (lines.read(line)) {
    if (!is_blank(line)) read_table(lines, line, registry);
  }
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
    const std::string query = read_file(args[1]);
    tables registry;  // after `query`, whose text its tables view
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
