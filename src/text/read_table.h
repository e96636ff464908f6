// Turns one table block of a query file into a registered table.
//
// A block is a header line, such as
//     emp(name char(8), dept int)
// then one row line per row, such as
//     'ann', 10
// and ends at a line of spaces only, an empty line, or the end of the text.
// A column name with no type defines no column; "int" makes an `ints`
// column, "char(N)" a `strings` column of width N. The i-th value of a row
// goes to the column at position i; every row holds exactly one value per
// column. Anything after the ")" of a header, or after the last value of a
// row (when no "," follows it), is not read.
#ifndef NATJOIN_TEXT_READ_TABLE_H_
#define NATJOIN_TEXT_READ_TABLE_H_

#include <cstddef>
#include <string_view>

#include "model/table.h"
#include "sys/warnings.h"
#include "text/lines.h"

namespace natjoin {

// Parses `header`, reads the block's row lines from `lines` up to and
// including the line that ends the block, and registers the table under its
// name, replacing any table of that name.
// Requires: the text behind `header` and `lines` outlives `registry`: the
// table's texts are views into it.
// Throws the scanner's messages for a malformed header, "read_table: syntax
// error", "read_table: too many values", "read_table: too few values",
// "read_table: duplicate column name", "scanner: number out of range" and the
// columns' type errors. On failure nothing is registered.
// Warns of what the block holds but is not read (see warnings.h).
// Returns the name the table is registered under. Up to `threads` threads
// read the rows of a long block.
std::string_view read_table(line_reader& lines, std::string_view header, tables& registry,
                            warnings& warned, std::size_t threads = 1);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_READ_TABLE_H_
