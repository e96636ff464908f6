// The text of a query file, held for the whole run: the tables of the run
// view their texts in it.
//
// A regular file is mapped, which spares the kernel zeroing and copying a
// buffer as large as the file; anything else (a pipe, say) is read. A file
// that cannot be opened or read gives the empty text, which fails on its
// join line like an empty file.
#ifndef NATJOIN_DRIVER_QUERY_TEXT_H_
#define NATJOIN_DRIVER_QUERY_TEXT_H_

#include <cstddef>
#include <string_view>

#include "model/big_allocator.h"

namespace natjoin {

class query_text {
 public:
  // `output_path` names the file the run will write. When it is the query
  // file itself, the text is copied instead of mapped: truncating the output
  // would pull a mapped text away.
  // Throws std::bad_alloc when memory runs out.
  query_text(const char* path, const char* output_path);
  query_text(const query_text&) = delete;
  query_text& operator=(const query_text&) = delete;
  ~query_text();

  std::string_view text() const {
    return mapped_ ? std::string_view(mapped_, mapped_size_)
                   : std::string_view(copy_.data(), copy_.size());
  }

 private:
  void read_all(int fd, std::size_t size_hint);

  const char* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  big_vector<char> copy_;
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_QUERY_TEXT_H_
