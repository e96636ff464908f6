// The text of a query file, read whole at the start of a run and held for
// all of it: the tables of the run view their texts in it, and the output
// file begins with a copy of it.
//
// The text is read into memory, not mapped. A mapped file that another
// program truncates or rewrites during the run would pull the bytes away
// from under the tables (a truncation kills the process with SIGBUS), and a
// run whose output is the query file itself must keep the bytes it read.
// Reading costs one copy by the kernel, a few milliseconds per 100 MB.
#ifndef NATJOIN_TEXT_QUERY_TEXT_H_
#define NATJOIN_TEXT_QUERY_TEXT_H_

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "sys/big_allocator.h"
#include "sys/source_file.h"

namespace natjoin {

class query_text {
 public:
  // Reads the file at `path` to its end, a large file in parts at once,
  // one a thread of the `threads` there may be. A file that cannot be opened or read gives
  // the empty text and sets error() to the system's reason; the empty text
  // then fails on its join line like an empty file.
  // Throws std::bad_alloc when memory runs out.
  explicit query_text(const char* path, std::size_t threads = 1);
  query_text(const query_text&) = delete;
  query_text& operator=(const query_text&) = delete;

  std::string_view text() const { return {bytes_.data(), bytes_.size()}; }

  // The errno of the failed open or read; 0 when the file was read.
  int error() const { return error_; }

  // The file's permission bits; 0666 for what is no regular file (a pipe)
  // or could not be examined.
  mode_t permissions() const { return permissions_; }

  // The file the text was read from, with the text's length; unknown for
  // what is no regular file.
  source_file source() const {
    source_file file = source_;
    file.length = bytes_.size();
    return file;
  }

 private:
  void read_all(int fd, std::size_t size_hint, std::size_t threads);
  // Reads the first `size` bytes in `parts` parts at once, and returns how
  // many of them the text then holds. Requires: room for `size` bytes.
  std::size_t read_in_parts(int fd, std::size_t size, std::size_t parts);

  big_vector<char> bytes_;
  int error_ = 0;
  mode_t permissions_ = 0666;
  source_file source_;
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_QUERY_TEXT_H_
