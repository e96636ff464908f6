// natjoin-csv's two verbs: CSV files made a query file, and the result of an
// output file made CSV.
//
// import reads each CSV file twice, the first time to decide the columns'
// types and widths and to find the values a query file cannot hold, the
// second to write its block: memory follows the longest record and the
// threads, never a file. Both passes share a file's pieces among the
// threads (import_options::threads). A column is int when every value is
// written as natjoin writes an int (digits from 0 to 2147483647, no leading
// zero), so that the round trip gives back the same text, in every file
// that has a column of its name; else char(N), N its longest value. Each
// input is first made UTF-8 that can be read by offset (csv_input.h).
//
// export reads an output file once: its result is the last "result(" line
// after two empty lines (a block of the query may be named result too) and
// the row lines after it, none of them empty.
//
// Both write their output as natjoin writes its own, complete or not at all
// (output/output_file.h); what cannot take a byte back, a pipe say, gets
// the export's CSV once its input has ended. On an error they print one
// fixed line on standard output, where and why on standard error, and
// return 1.
#ifndef NATJOIN_CSV_CSV_BRIDGE_H_
#define NATJOIN_CSV_CSV_BRIDGE_H_

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "text/word_bytes.h"

namespace natjoin {

namespace csv_msg {
inline constexpr char cannot_read[] = "csv: cannot read input file";
inline constexpr char cannot_hold[] = "csv: value cannot be held";
inline constexpr char bad_name[] = "csv: bad name";
inline constexpr char not_output[] = "csv: not an output file";
}  // namespace csv_msg

// The bytes a text of a query file cannot hold: a space, a comma, the
// parentheses and the line breaks, each of which ends a word there.
inline constexpr std::string_view unheld_bytes = " ,()\n\r";
static_assert(unheld_bytes.starts_with(word_ending_bytes));

struct import_options {
  std::vector<std::string> files;  // "-": standard input
  std::vector<std::string> names;  // each file's table name (--name); empty: from the file's name
  std::string output = "-";        // "-": standard output
  bool no_header = false;          // columns c1, c2, ...: the first record is a row
  bool fix_names = false;          // names made valid, repeats numbered
  bool drop_bad_rows = false;
  bool colour = false;         // errors in colour: standard error is a terminal that shows it
  std::size_t threads = 1;     // the processors the import may use
  std::size_t skip_lines = 0;  // lines above the header
  char delimiter = 0;          // between fields; 0: a comma, or the one other the header shows
  std::string encoding;        // empty: UTF-8, or what a byte-order mark names
  std::optional<std::string> missing;  // the value of a field a short record lacks
  // For each byte of unheld_bytes, the character that replaces it in a
  // text (one, in UTF-8); empty: none.
  std::array<std::string, unheld_bytes.size()> replace{};
};

int import_csv(const import_options& options, std::ostream& out, std::ostream& err);

// Writes the result of the output file at `input` ("-": standard input) as
// CSV to `output` ("-": standard output). With `colour`, errors are in
// colour.
int export_csv(const std::string& input, const std::string& output, std::ostream& out,
               std::ostream& err, bool colour = false);

}  // namespace natjoin

#endif  // NATJOIN_CSV_CSV_BRIDGE_H_
