// The text of a query file, taken whole at the start of a run and held for
// all of it: the tables of the run view their texts in it, and the output
// file begins with a copy of it.
//
// A regular file of a MiB or more is mapped under a read lease
// (sys/leased_map.h): its pages are those the page cache holds already,
// not a second copy, and should another program come to write it, its
// bytes are copied into memory first. Any other file is read into memory:
// a small one, one that cannot be leased, a pipe, and a query that is its
// own output, whose bytes the run must keep as it read them.
#ifndef NATJOIN_TEXT_QUERY_TEXT_H_
#define NATJOIN_TEXT_QUERY_TEXT_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "sys/big_allocator.h"
#include "sys/leased_map.h"
#include "sys/source_file.h"

namespace natjoin {

class query_text {
 public:
  // Maps the file at `path`, with `may_map`, where it can; else reads it to
  // its end, a large file in parts at once, one a thread of the `threads`
  // there may be. A file that cannot be opened or read gives the empty text
  // and sets error() to the system's reason; the empty text then fails on
  // its join line like an empty file.
  // Requires, with `may_map`: no other thread of the process runs yet.
  // Throws std::bad_alloc when memory runs out.
  explicit query_text(const char* path, std::size_t threads = 1, bool may_map = false);
  query_text(const query_text&) = delete;
  query_text& operator=(const query_text&) = delete;

  std::string_view text() const {
    return mapped_ ? std::string_view(mapped_->data(), mapped_->size())
                   : std::string_view(bytes_.data(), bytes_.size());
  }
  // Whether the text is still the file's bytes as taken: false only where
  // the file was mapped, and changed while the process was stopped for
  // longer than the kernel waits for it (sys/leased_map.h).
  bool intact() const { return !mapped_ || mapped_->intact(); }

  // The errno of the failed open or read; 0 when the file was read.
  int error() const { return error_; }

  // The file's permission bits; 0666 for what is no regular file (a pipe)
  // or could not be examined.
  mode_t permissions() const { return permissions_; }

  // The file the text was read from, with the text's length; unknown for
  // what is no regular file.
  source_file source() const {
    source_file file = source_;
    file.length = text().size();
    file.mapping = mapped_.get();
    return file;
  }

 private:
  void read_all(int fd, std::size_t size_hint, std::size_t threads);
  // Reads the first `size` bytes in `parts` parts at once, and returns how
  // many of them the text then holds. Requires: room for `size` bytes.
  std::size_t read_in_parts(int fd, std::size_t size, std::size_t parts);

  big_vector<char> bytes_;
  std::unique_ptr<leased_map> mapped_;
  int error_ = 0;
  mode_t permissions_ = 0666;
  source_file source_;
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_QUERY_TEXT_H_
