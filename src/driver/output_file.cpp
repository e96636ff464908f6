#include "driver/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace natjoin {

output_file::~output_file() {
  if (buf_.fd >= 0) ::close(buf_.fd);
}

bool output_file::open(const char* path) {
  buf_.fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return buf_.fd >= 0;
}

bool output_file::close() {
  const int fd = buf_.fd;
  buf_.fd = -1;
  const bool closed = ::close(fd) == 0;
  return closed && stream_.good();
}

std::streamsize output_file::fd_buf::xsputn(const char* data, std::streamsize size) {
  std::streamsize done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the stream turns a short write into badbit
    done += n;
  }
  return done;
}

}  // namespace natjoin
