// Owns a file descriptor: closes it on every way out of a scope.
#ifndef NATJOIN_SYS_SCOPED_FD_H_
#define NATJOIN_SYS_SCOPED_FD_H_

#include <unistd.h>

namespace natjoin {

class scoped_fd {
 public:
  explicit scoped_fd(int fd = -1) : fd_(fd) {}
  scoped_fd(const scoped_fd&) = delete;
  scoped_fd& operator=(const scoped_fd&) = delete;
  scoped_fd(scoped_fd&& other) noexcept : fd_(other.release()) {}
  scoped_fd& operator=(scoped_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~scoped_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up, to be closed by the caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace natjoin

#endif  // NATJOIN_SYS_SCOPED_FD_H_
