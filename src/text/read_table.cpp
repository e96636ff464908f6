#include "text/read_table.h"

#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "text/scanner.h"

namespace natjoin {
namespace {

// A separator line holds nothing but spaces; a tab makes it a row line.
bool is_separator(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

// The number of row lines ahead of `lines` in this block, so that columns
// are sized once instead of growing (and copying) as rows arrive.
std::size_t count_rows(line_reader lines) {
  std::size_t rows = 0;
  std::string_view line;
  while (lines.read(line) && !is_separator(line)) ++rows;
  return rows;
}

}  // namespace

void read_table(line_reader& lines, std::string_view header, tables& registry) {
  table loaded;
  std::vector<values*> targets;  // the columns of `loaded`, to append to
  scanner scan(header);

  scan.assert_kind(tok_ident);
  const std::string_view name = scan.text();
  scan.next();
  scan.expect(tok_lparen);
  do {
    scan.assert_kind(tok_ident);
    const std::string_view column_name = scan.text();
    scan.next();
    const auto add = [&](std::shared_ptr<values> column) {
      if (loaded.index.contains(column_name)) throw error(msg::duplicate_column);
      targets.push_back(column.get());
      loaded.add_column(std::string(column_name), std::move(column));
    };
    if (scan.accept(tok_int)) {
      add(std::make_shared<ints>());
    } else if (scan.accept(tok_char)) {
      scan.expect(tok_lparen);
      scan.assert_kind(tok_number);
      add(std::make_shared<strings>(scan.number()));
      scan.next();  // the width and ")" are passed only once the column is added
      scan.expect(tok_rparen);
    }
    // Otherwise the name has no type: it is no column and takes no position.
  } while (scan.accept(tok_comma));
  scan.expect(tok_rparen);

  const std::size_t width = targets.size();
  if (width > 0) {
    const std::size_t expected = count_rows(lines);
    for (values* column : targets) column->reserve(expected);
  }
  std::size_t rows = 0;
  std::string_view line;
  while (lines.read(line) && !is_separator(line)) {
    scan.set_input(line);
    std::size_t position = 0;
    do {
      if (scan.kind != tok_number && scan.kind != tok_string) throw error(msg::syntax_error);
      if (position == width) throw error(msg::too_many_values);
      if (scan.kind == tok_number) {
        targets[position]->push_int(scan.number());
      } else {
        targets[position]->push_view(scan.string_value());
      }
      scan.next();
      ++position;
    } while (scan.accept(tok_comma));
    if (position < width) throw error(msg::too_few_values);
    // Row maps index loaded rows with 32 bits; a larger table could not be
    // joined, and would not fit in memory anyway.
    if (++rows == std::numeric_limits<row_id>::max()) throw std::bad_alloc();
  }

  lookup(registry, name) = std::move(loaded);
}

}  // namespace natjoin
