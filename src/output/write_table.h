// Writes a table in the text form of a table block, without its name:
//
//     (id int, name char(8))
//     1,'ann'
//     22,'bob'
//
// The header lists the columns by position, each as its name, a space and
// its type; a row line lists the values of one row, separated by "," alone.
// Integers are written in decimal, texts between single quotes exactly as
// stored (nothing is escaped). A table without columns is written "()".
// Every line ends with a line feed.
#ifndef NATJOIN_OUTPUT_WRITE_TABLE_H_
#define NATJOIN_OUTPUT_WRITE_TABLE_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "output/text_sink.h"

namespace natjoin {

// Everything the writer needs beyond the sink is allocated on construction,
// so writing allocates nothing: a caller can prepare the text of a table
// before it touches its destination. The header is written from the names
// and types, not held: a header of a million columns takes some 13 MB.
class table_writer {
 public:
  // The columns `views` by position, each named name_of(position), as a
  // table of them would be written: rows as many as write_rows is told.
  // `in_order`, if not empty: per position, whether the column's row map
  // reads its rows in ascending order, whose values need not be fetched
  // ahead.
  // Requires: `views`, and what `name_of` reads, outlive the writer.
  table_writer(std::span<const column_view> views,
               std::function<std::string_view(std::size_t)> name_of,
               std::span<const bool> in_order = {});

  // The header line, "(name type, ...)", then rows [first, last) one line
  // each. Requires: first <= last <= the rows of the views.
  void write_header(text_sink& out) const;
  void write_rows(text_sink& out, std::size_t first, std::size_t last) const;

 private:
  std::function<std::string_view(std::size_t)> name_of_;
  std::span<const column_view> views_;  // by position
  // The positions read through row maps at random, and of those the
  // texts: their values are fetched a few rows ahead (see write_rows).
  std::vector<std::uint32_t> mapped_;
  std::vector<std::uint32_t> mapped_texts_;
};

// The layout of an output file: `query` as read, a line feed if it lacks a
// final one, two empty lines, then "result" and its table. Every writer of
// the output writes it through this.
//
// What follows the query up to the first row: its writer writes the query's
// bytes itself (or finds them in place already), then this.
void write_output_head(text_sink& out, std::string_view query, const table_writer& result);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_WRITE_TABLE_H_
