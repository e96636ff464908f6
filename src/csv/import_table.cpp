/*
 * Finds a table's file size and line starts from its open descriptor, throwing through fail(),
 * which reads errno, so errno must still hold the error.
 */
#include "csv/import_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sys/io.h"

namespace natjoin::csv_import {

void csv_table::fail() const {
  throw csv_failure{csv_msg::cannot_read, path + ": " + std::strerror(errno)};
}

std::uint64_t csv_table::size() const {
  struct stat info {};
  if (::fstat(input.fd.get(), &info) != 0) fail();
  return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t csv_table::line_start_after(std::uint64_t at) const {
  char block[4096];
  for (;;) {
    int error = 0;
    const std::size_t n =
        read_up_to(input.fd.get(), block, sizeof block, error, static_cast<off_t>(at));
    if (error != 0) {
      errno = error;
      fail();
    }
    if (n == 0) return at;
    if (const void* feed = std::memchr(block, '\n', n)) {
      // One past the feed: a feed at byte 9 gives 10.
      return at + static_cast<std::uint64_t>(static_cast<const char*>(feed) - block) + 1;
    }
    // No feed in this block, so the search goes on right after it.
    at += n;
  }
}

}  // namespace natjoin::csv_import
