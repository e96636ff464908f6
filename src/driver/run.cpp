#include "driver/run.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "driver/output_file.h"
#include "driver/query_text.h"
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

// Reports a failure of the output file and ends the run.
[[noreturn]] void output_failed(std::ostream& err, const char* path, int reason) {
  err << "natjoin: " << path << ": " << std::strerror(reason) << '\n' << std::flush;
  throw error(msg::cannot_write);
}

void write_output_file(const char* path, const query_text& query, const table& result,
                       std::ostream& err, const file_calls& calls) {
  // Everything that allocates comes before the file is created or truncated.
  const table_writer writer(result);
  output_file file(calls);
  text_sink sink(file.stream());
  if (const int reason = file.open(path, query.permissions())) output_failed(err, path, reason);
  write_output(sink, query.text(), writer);
  sink.flush();
  if (const int reason = file.commit()) output_failed(err, path, reason);
}

// --help and --version: a text on standard output that must arrive.
int print_info(std::string_view text, std::ostream& out, std::ostream& err) {
  errno = 0;
  out << text << '\n' << std::flush;
  if (out) return 0;
  const int reason = errno;
  err << "natjoin: cannot write to standard output";
  if (reason != 0) err << ": " << std::strerror(reason);
  err << '\n' << std::flush;
  return 1;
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

const table& evaluate(std::string_view query, tables& registry, const join_context& context) {
  const std::vector<std::string> names = load_query(query, registry);
  return fold(registry, names, context);
}

void write_output(text_sink& out, std::string_view query, const table_writer& result) {
  out.append(query);
  if (!query.ends_with('\n')) out.append('\n');
  out.append("\n\nresult");
  result.write(out);
}

int run(std::span<const char* const> args, std::ostream& out, std::ostream& err,
        const file_calls& calls) {
  if (args.size() == 2) {
    const std::string_view only = args[1];
    if (only == "--help") return print_info(usage, out, err);
    if (only == "--version") return print_info("natjoin " NATJOIN_VERSION, out, err);
  }
  if (args.size() < 3) {
    out << usage << '\n' << std::flush;
    return 1;
  }
  try {
    const query_text file(args[1]);
    if (file.error() != 0) {
      // The empty text fails on its join line, as an empty file does.
      err << "natjoin: " << args[1] << ": " << std::strerror(file.error()) << '\n' << std::flush;
    }
    const join_context context{key_hasher::from_system(), memory_budget::from_system()};
    tables registry;  // after `file`, whose text its tables view
    const table& result = evaluate(file.text(), registry, context);
    write_output_file(args[2], file, result, err, calls);
    return 0;
  } catch (const error& e) {
    out << e.what() << '\n' << std::flush;
  } catch (const std::bad_alloc&) {
    out << msg::out_of_memory << '\n' << std::flush;
  }
  return 1;
}

}  // namespace natjoin
