// What the import knows of a CSV file: its input, what the first pass found
// in its records (each column's type, width and replacements, the rows
// dropped, filled or skipped), and its records' pieces.
#ifndef NATJOIN_CSV_IMPORT_TABLE_H_
#define NATJOIN_CSV_IMPORT_TABLE_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "csv/csv_bridge.h"
#include "csv/csv_input.h"
#include "csv/csv_reader.h"

namespace natjoin::csv_import {

// The value that made a column text: where its record starts (a byte of
// the file), the field's line within the record and its column. `offset`
// the largest number: none.
struct text_example {
  std::string value;
  std::uint64_t offset = std::numeric_limits<std::uint64_t>::max();
  std::size_t line_in_record = 0;
  std::size_t column = 0;  // 0: the value --missing gives an absent field
  bool any() const { return offset != std::numeric_limits<std::uint64_t>::max(); }
};

struct column_state {
  std::string name;
  bool all_ints = true;  // of the file's own values
  bool any = false;      // a value, the file's or --missing's
  std::size_t longest = 0;
  std::array<std::uint64_t, unheld_bytes.size()> replaced{};  // by unheld_slot
  text_example first_text;    // the first of the file's values that is no int
  text_example first_filled;  // the first field --missing fills with no int
  bool text = true;           // the type decided: char(longest), else int

  // Whether the column is int by its own values: some value, every one an
  // int.
  bool is_int() const { return all_ints && any && !first_filled.any(); }
  // The value that makes the column no int by its own values.
  const text_example& no_int() const { return all_ints ? first_filled : first_text; }
};

// What the first pass finds in some records of a file.
struct survey {
  std::vector<column_state> columns;
  std::uint64_t dropped_fields = 0;  // rows of too few or too many fields
  std::uint64_t dropped_values = 0;  // rows with a value that cannot be held
  std::uint64_t filled = 0;          // rows of too few fields, filled by --missing
  std::uint64_t blank = 0;           // empty lines, which hold no row

  // Adds what the first pass found in the records after these.
  void add(const survey& later) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      column_state& c = columns[k];
      const column_state& p = later.columns[k];
      c.all_ints = c.all_ints && p.all_ints;
      c.any = c.any || p.any;
      c.longest = std::max(c.longest, p.longest);
      for (std::size_t b = 0; b < c.replaced.size(); ++b) c.replaced[b] += p.replaced[b];
      if (!c.first_text.any()) c.first_text = p.first_text;
      if (!c.first_filled.any()) c.first_filled = p.first_filled;
    }
    dropped_fields += later.dropped_fields;
    dropped_values += later.dropped_values;
    filled += later.filled;
    blank += later.blank;
  }
};

// A stretch of a CSV file that holds whole records, from the byte `from` to
// the byte `to` (the largest number: to the file's end).
struct csv_piece {
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
};

// One CSV file's table: its input, what the first pass found, and its
// records' pieces.
struct csv_table {
  std::string path;  // as given
  std::string name;
  csv_input input;
  char delimiter = ',';
  survey found;
  // Its rows, after the header, cut where the first pass found records to
  // start; one piece where it was read on one thread.
  std::vector<csv_piece> pieces;

  [[noreturn]] void fail() const;
  std::uint64_t size() const;
  void check(const csv_reader& reader) const {
    if (reader.failed()) fail();
  }
  // Where the first line feed at or after `at` ends its line, or the end of
  // the file.
  std::uint64_t line_start_after(std::uint64_t at) const;
};

}  // namespace natjoin::csv_import

#endif  // NATJOIN_CSV_IMPORT_TABLE_H_
