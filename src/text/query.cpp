#include "text/query.h"

#include <algorithm>

#include "error.h"
#include "text/lines.h"
#include "text/read_table.h"
#include "text/scanner.h"

namespace natjoin {
namespace {

// Between blocks, a line of spaces and tabs is blank (compare
// is_separator_line, which ends a block).
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

join_line parse_join_line(std::string_view line, warnings& warned) {
  scanner scan(line);
  scan.expect(tok_join, "'join' at the start of the query");
  scan.expect(tok_lparen, "'(' after 'join'");
  join_line parsed;
  do {
    scan.assert_kind(tok_ident, "a table name");
    parsed.names.emplace_back(scan.text());
    parsed.places.push_back(scan.where());
    scan.next();
  } while (scan.accept(tok_comma));
  if (scan.kind != tok_rparen) scan.fail(msg::failed_expect, "',' or ')' after a table name");
  scan.next();
  if (scan.kind != tok_end) {
    warned.add(scan.where(), [&] {
      return "warning: " + scan.describe() + " after the join line's ')' is not read";
    });
  }
  return parsed;
}

join_line load_query(std::string_view query, tables& registry, warnings& warned,
                     std::size_t threads) {
  if (query.starts_with(byte_order_mark)) query.remove_prefix(byte_order_mark.size());
  if (query.find('\n') == std::string_view::npos) {
    const std::size_t cr = query.find('\r');
    if (cr != std::string_view::npos) {
      warned.add(query.data() + cr, [] {
        return std::string(
            "warning: the file has carriage returns but no line feed: it reads as one line");
      });
    }
  }
  line_reader lines(query);
  std::string_view line = query.substr(0, 0);
  lines.read(line);
  join_line parsed = parse_join_line(line, warned);
  // Every block is read and checked, but only those the join line names are
  // kept: a file of a million blocks, two of them joined, holds two tables.
  std::vector<std::string_view> named(parsed.names.begin(), parsed.names.end());
  std::sort(named.begin(), named.end());
  while (lines.read(line)) {
    if (is_blank_line(line)) continue;
    const std::string_view name = read_table(lines, line, registry, warned, threads);
    if (!std::binary_search(named.begin(), named.end(), name)) registry.erase(registry.find(name));
  }
  return parsed;
}

}  // namespace natjoin
