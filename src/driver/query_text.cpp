#include "driver/query_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace natjoin {
namespace {

// Closes a file descriptor on every way out of a scope.
class scoped_fd {
 public:
  explicit scoped_fd(int fd) : fd_(fd) {}
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
  ~scoped_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

query_text::query_text(const char* path, const char* output_path) {
  const scoped_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat info {};
  struct stat output {};
  const bool regular = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  const bool same = ::stat(output_path, &output) == 0 && output.st_dev == info.st_dev &&
                    output.st_ino == info.st_ino;
  if (regular && !same) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapped != MAP_FAILED) {
      mapped_ = static_cast<const char*>(mapped);
      mapped_size_ = size;
      return;
    }
  }
  read_all(fd.get(), regular ? static_cast<std::size_t>(info.st_size) : 0);
}

query_text::~query_text() {
  if (mapped_) ::munmap(const_cast<char*>(mapped_), mapped_size_);
}

// Reads until the end, not up to the size: a file can grow, and a pipe has
// no size at all. A read error leaves the text empty.
void query_text::read_all(int fd, std::size_t size_hint) {
  copy_.reserve(size_hint + 1);
  for (;;) {
    if (copy_.size() == copy_.capacity()) {
      copy_.reserve(std::max<std::size_t>(1 << 16, 2 * copy_.size()));
    }
    const std::size_t old_size = copy_.size();
    copy_.resize(copy_.capacity());  // leaves the new chars unwritten
    const ssize_t n = ::read(fd, copy_.data() + old_size, copy_.size() - old_size);
    copy_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) copy_.clear();
    if (n <= 0) return;
  }
}

}  // namespace natjoin
