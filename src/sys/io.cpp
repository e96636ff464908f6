#include "sys/io.h"

#include <unistd.h>

#include <cerrno>

namespace natjoin {
namespace {

// Moves `size` bytes through `call(done)`, which moves those from `done`
// on and returns its count or -1: again where it is interrupted or short.
// Returns the bytes moved; `error` the errno of a failure, EIO for a call
// that moved nothing, or 0 at the end of the file or of the bytes.
template <class Call>
std::size_t move_all(Call call, std::size_t size, int& error) noexcept {
  error = 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = call(done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::size_t read_up_to(int fd, char* data, std::size_t size, int& error, off_t at) noexcept {
  return move_all(
      [&](std::size_t done) {
        return at >= 0 ? ::pread(fd, data + done, size - done, at + static_cast<off_t>(done))
                       : ::read(fd, data + done, size - done);
      },
      size, error);
}

std::size_t read_once(int fd, char* data, std::size_t size, int& error, off_t at) noexcept {
  error = 0;
  for (;;) {
    const ssize_t n = at >= 0 ? ::pread(fd, data, size, at) : ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      error = errno;
      return 0;
    }
  }
}

int write_all(int fd, const char* data, std::size_t size, off_t at) noexcept {
  int error = 0;
  const std::size_t done = move_all(
      [&](std::size_t from) {
        return at >= 0 ? ::pwrite(fd, data + from, size - from, at + static_cast<off_t>(from))
                       : ::write(fd, data + from, size - from);
      },
      size, error);
  return done == size ? 0 : error != 0 ? error : EIO;
}

int write_all(ssize_t (*write)(int, const void*, std::size_t), int fd, const char* data,
              std::size_t size, std::size_t* written) noexcept {
  int error = 0;
  const std::size_t done =
      move_all([&](std::size_t from) { return write(fd, data + from, size - from); }, size, error);
  if (written != nullptr) *written += done;
  return done == size ? 0 : error != 0 ? error : EIO;
}

}  // namespace natjoin
