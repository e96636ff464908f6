#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <span>

#include "driver/run.h"
#include "driver/signals.h"

namespace {

// Makes sure `fd` (standard output or error) is open, so that no file the
// run opens lands on it and receives the error line. Returns false when it
// was closed: it is then open on /dev/null, and writes to its stream must
// count as failed.
bool occupy(int fd) {
  if (::fcntl(fd, F_GETFD) != -1) return true;
  const int opened = ::open("/dev/null", O_WRONLY);
  if (opened >= 0 && opened != fd) {
    ::dup2(opened, fd);
    ::close(opened);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!occupy(1)) std::cout.setstate(std::ios::badbit);
  if (!occupy(2)) std::cerr.setstate(std::ios::badbit);
  natjoin::ignore_file_size_signal();
  return natjoin::run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout,
                      std::cerr);
}
