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

// The number of rows this block can hold, so that columns are sized once
// instead of growing (and copying) as rows arrive: its row lines ahead of
// `lines`, but no more than fit in their bytes. A row of `width` values
// takes at least 2 * width bytes with its commas and line feed, so junk
// lines after a wide header reserve no more than the rows they could be.
std::size_t count_rows(line_reader lines, std::size_t width) {
  std::size_t rows = 0;
  std::size_t bytes = 0;
  std::string_view line;
  while (lines.read(line) && !is_separator_line(line)) {
    ++rows;
    bytes += line.size() + 1;
  }
  return std::min(rows, bytes / (2 * width));
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The number of values in a row whose scan stands at its value number
// `position` (0-based): those read, and those that follow.
std::size_t values_in_row(scanner& scan, std::size_t position) {
  std::size_t count = position;
  do {
    if (scan.kind != tok_number && scan.kind != tok_string) break;
    ++count;
    scan.next();
  } while (scan.accept(tok_comma));
  return count;
}

// The messages below are off the path of every row: kept out of line, so
// that the loop over rows stays small enough to inline the scanner.
#define NATJOIN_COLD [[gnu::cold, gnu::noinline]]

// Warns of the words after the last value of a row or after the ")" of a
// header: they are not read.
NATJOIN_COLD void warn_of_rest(const scanner& scan, warnings& warned, const char* after) {
  warned.add(scan.where(),
             [&] { return "warning: " + scan.describe() + " after " + after + " is not read"; });
}

// Warns of a number with more after its digits. Requires: number_tail().
NATJOIN_COLD void warn_of_number_tail(const scanner& scan, warnings& warned, std::int32_t value) {
  warned.add(scan.number_tail(), [&] {
    return "warning: " + scan.describe() + " is read as " + std::to_string(value) +
           "; the rest of the word is not read";
  });
}

[[noreturn]] NATJOIN_COLD void row_size_error(const char* message, std::size_t values,
                                              const char* at, std::string_view table_name,
                                              std::size_t width) {
  throw error(message, at,
              "row has " + plural(values, "value", "values") + ", table " + quoted(table_name) +
                  " has " + plural(width, "column", "columns"));
}

[[noreturn]] NATJOIN_COLD void too_many_values(scanner& scan, std::size_t position,
                                               std::string_view table_name) {
  const char* at = scan.where();
  row_size_error(msg::too_many_values, values_in_row(scan, position), at, table_name, position);
}

[[noreturn]] NATJOIN_COLD void wrong_kind(const scanner& scan, const values& column,
                                          std::string_view column_name,
                                          std::string_view table_name) {
  throw error(column.is_string != 0 ? msg::chars_type_error : msg::ints_type_error, scan.where(),
              "column " + quoted(column_name) + " of table " + quoted(table_name) + " is " +
                  column.type_name() + ", found " + scan.describe());
}

// Throws "read_table: duplicate column name" at the first column, in header
// order, whose name an earlier column has. The index sorts the names (once,
// for the table's lookups too): a name's columns then stand together, and
// the second of them in position order is that name's first repeat.
void refuse_repeated_names(const name_index& index, std::string_view table_name) {
  const name_index::entry* first = nullptr;
  for (auto group = index.begin(); group != index.end();) {
    const name_index::entry* earliest = &*group;
    const name_index::entry* repeat = nullptr;
    auto next = group + 1;
    for (; next != index.end() && next->first == group->first; ++next) {
      const name_index::entry* other = &*next;
      if (other->second < earliest->second) std::swap(other, earliest);
      if (repeat == nullptr || other->second < repeat->second) repeat = other;
    }
    if (repeat != nullptr && (first == nullptr || repeat->second < first->second)) first = repeat;
    group = next;
  }
  if (first == nullptr) return;
  throw error(
      msg::duplicate_column, first->first.data(),
      "column " + quoted(first->first) + " is declared twice in table " + quoted(table_name));
}

}  // namespace

bool is_separator_line(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

std::string_view read_table(line_reader& lines, std::string_view header, tables& registry,
                            warnings& warned) {
  table loaded;
  loaded.source = header.data();
  std::vector<values*> targets;            // the columns of `loaded`, to append to
  std::vector<std::string_view> names_of;  // their names, for messages
  scanner scan(header);

  scan.assert_kind(tok_ident, "a table name at the start of a block");
  const std::string_view name = scan.text();
  scan.next();
  scan.expect(tok_lparen, "'(' after the table name");
  // A header may name a million columns: repeated names are looked for once
  // the header is read (or has failed: a repeat before the fault is the
  // first error), not by a search per column.
  try {
    do {
      scan.assert_kind(tok_ident, "a column name");
      const std::string_view column_name = scan.text();
      scan.next();
      const auto add = [&](std::shared_ptr<values> column) {
        targets.push_back(column.get());
        names_of.push_back(column_name);
        loaded.add_column(column_name, std::move(column));
      };
      if (scan.accept(tok_int)) {
        add(std::make_shared<ints>());
      } else if (scan.accept(tok_char)) {
        scan.expect(tok_lparen, "'(' after 'char'");
        scan.assert_kind(tok_number, "the width N of char(N)");
        const std::int32_t width = scan.number();
        if (scan.number_tail() != nullptr) warn_of_number_tail(scan, warned, width);
        add(std::make_shared<strings>(width));
        scan.next();  // the width and ")" are passed only once the column is added
        scan.expect(tok_rparen, "')' after the width of char(N)");
      }
      // Otherwise the name has no type: it is no column and takes no position.
      if (scan.kind != tok_comma && scan.kind != tok_rparen) {
        scan.fail(msg::failed_expect, "',' or ')' after a column");
      }
    } while (scan.accept(tok_comma));
    scan.expect(tok_rparen);
  } catch (const error&) {
    refuse_repeated_names(loaded.index, name);
    throw;
  }
  refuse_repeated_names(loaded.index, name);
  if (scan.kind != tok_end) warn_of_rest(scan, warned, "the header");

  const std::size_t width = targets.size();
  if (width > 0) {
    const std::size_t expected = count_rows(lines, width);
    for (values* column : targets) column->reserve(expected);
  }
  std::size_t rows = 0;
  std::string_view line;
  while (lines.read(line) && !is_separator_line(line)) {
    scan.set_input(line);
    std::size_t position = 0;
    do {
      if (scan.kind != tok_number && scan.kind != tok_string) [[unlikely]] {
        scan.fail(msg::syntax_error, "a number or a quoted text");
      }
      if (position == width) [[unlikely]] {
        too_many_values(scan, position, name);
      }
      values& target = *targets[position];
      if (scan.kind == tok_number) {
        const std::int32_t value = scan.number();
        if (target.is_string != 0) [[unlikely]] {
          wrong_kind(scan, target, names_of[position], name);
        }
        if (scan.number_tail() != nullptr) [[unlikely]] {
          warn_of_number_tail(scan, warned, value);
        }
        target.push_int(value);
      } else {
        if (target.is_string == 0) [[unlikely]] {
          wrong_kind(scan, target, names_of[position], name);
        }
        target.push_view(scan.string_value());
      }
      scan.next();
      ++position;
    } while (scan.accept(tok_comma));
    if (position < width) [[unlikely]] {
      row_size_error(msg::too_few_values, position, scan.where(), name, width);
    }
    if (scan.kind != tok_end) [[unlikely]] {
      warn_of_rest(scan, warned, "the last value of the row");
    }
    check_row_count(++rows);
  }

  lookup(registry, name) = std::move(loaded);
  return name;
}

}  // namespace natjoin
