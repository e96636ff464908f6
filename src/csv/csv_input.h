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

#include <string>

#include "sys/scoped_fd.h"

namespace natjoin {

// A failure of natjoin-csv: its fixed line, and what standard error says.
struct csv_failure {
  const char* message;
  std::string detail;
};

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
