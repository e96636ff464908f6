#include "driver/query_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "driver/scoped_fd.h"

namespace natjoin {

query_text::query_text(const char* path) {
  const scoped_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error_ = errno;
    return;
  }
  struct stat info {};
  std::size_t size_hint = 0;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    permissions_ = info.st_mode & 0777;
    if (info.st_size > 0) size_hint = static_cast<std::size_t>(info.st_size);
  }
  read_all(fd.get(), size_hint);
}

// Reads until the end, not up to the size: a file can grow or shrink while
// it is read, and a pipe has no size at all. What was read is the query.
// A read error leaves the text empty.
void query_text::read_all(int fd, std::size_t size_hint) {
  // One byte more than the size, so that the read that finds the end needs
  // no second buffer.
  bytes_.reserve(size_hint + 1);
  for (;;) {
    if (bytes_.size() == bytes_.capacity()) {
      bytes_.reserve(std::max<std::size_t>(1 << 16, 2 * bytes_.size()));
    }
    const std::size_t old_size = bytes_.size();
    bytes_.resize(bytes_.capacity());  // leaves the new chars unwritten
    const ssize_t n = ::read(fd, bytes_.data() + old_size, bytes_.size() - old_size);
    bytes_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      bytes_.clear();
    }
    if (n <= 0) return;
  }
}

}  // namespace natjoin
