#include "text/read_table.h"

#include <algorithm>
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

// The number of rows this block can hold, so that columns are sized once
// instead of growing (and copying) as rows arrive: its row lines ahead of
// `lines`, but no more than fit in their bytes. A row of `width` values
// takes at least 2 * width bytes with its commas and line feed, so junk
// lines after a wide header reserve no more than the rows they could be.
std::size_t count_rows(line_reader lines, std::size_t width) {
  std::size_t rows = 0;
  std::size_t bytes = 0;
  std::string_view line;
  while (lines.read(line) && !is_separator(line)) {
    ++rows;
    bytes += line.size() + 1;
  }
  return std::min(rows, bytes / (2 * width));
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
    const std::size_t expected = count_rows(lines, width);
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
    check_row_count(++rows);
  }

  lookup(registry, name) = std::move(loaded);
}

}  // namespace natjoin
