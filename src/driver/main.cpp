#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <span>
#include <string_view>

#include "driver/progress.h"
#include "driver/run.h"
#include "output/signals.h"
#include "sys/threads.h"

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

// The runtime terminates the process when it cannot even allocate an
// exception (memory is that short): that is running out of memory, and is
// reported as such, without allocating. Any other reason to terminate is a
// fault of the program, and aborts as usual.
[[noreturn]] void on_terminate() {
  if (!std::current_exception()) {
    constexpr std::string_view line = "driver: out of memory\n";
    [[maybe_unused]] const ssize_t written = ::write(1, line.data(), line.size());
    ::_exit(1);
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  if (!occupy(1)) std::cout.setstate(std::ios::badbit);
  if (!occupy(2)) std::cerr.setstate(std::ios::badbit);
  natjoin::ignore_file_size_signal();
  natjoin::keep_threads_small();
  return natjoin::run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout,
                      std::cerr, natjoin::system_file_calls(),
                      {natjoin::wants_colour(2), natjoin::is_live_terminal(2)});
}
