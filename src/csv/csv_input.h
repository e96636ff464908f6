// A CSV file made ready for the import: UTF-8 that the readers take by
// offset, as many times as the import reads it.
//
// A regular file in UTF-8 is read where it stands. Any other is copied
// once, in one pass with a buffer of a fixed size, into an unnamed file of
// the temporary directory, which then stands in for it: a file in another
// encoding, converted on the way by the C library's iconv, and a file that
// cannot be read twice (a pipe, a process substitution, standard input).
#ifndef NATJOIN_CSV_CSV_INPUT_H_
#define NATJOIN_CSV_CSV_INPUT_H_

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "sys/scoped_fd.h"

namespace natjoin {

// Where in an input a failure stands, for a report that shows its line.
struct csv_place {
  std::string path;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1, in bytes
  int fd = -1;             // the input, as its readers read it
  char delimiter = ',';
};

// A failure of natjoin-csv: its fixed line, and what standard error says:
// with `at`, an error there, `detail` its text; else `detail` whole.
struct csv_failure {
  const char* message;
  std::string detail;
  std::optional<csv_place> at = std::nullopt;
};

// Tells `failure` on `err`, an error of a place with its line and caret,
// as natjoin tells those of a query.
void report_failure(const csv_failure& failure, std::ostream& err, bool colour);

struct csv_input {
  scoped_fd fd;
  std::string encoding;  // what it was read as, where not UTF-8 as it stands
  bool copied = false;   // `fd` is the unnamed copy
  // The file as it was opened, where it is read where it stands: its size
  // and the time of its last change.
  struct stat opened {};

  // Throws csv_failure where the file read where it stands changed since
  // it was opened: the passes over it would not agree.
  void check_unchanged(const std::string& path) const;
};

// Opens the CSV file at `path` ("-": standard input) as UTF-8. `encoding`
// is the encoding the user named, or empty: then a byte-order mark of
// UTF-16 or UTF-32 decides, and a file with the NUL bytes of UTF-16 or
// UTF-32 but no mark is refused, naming the encoding it looks like.
// Throws csv_failure.
csv_input open_csv_input(const std::string& path, const std::string& encoding);

}  // namespace natjoin

#endif  // NATJOIN_CSV_CSV_INPUT_H_
