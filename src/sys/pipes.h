// Pipes between natjoin and the programs beside it.
#ifndef NATJOIN_SYS_PIPES_H_
#define NATJOIN_SYS_PIPES_H_

#include <fcntl.h>
#include <sys/stat.h>

namespace natjoin {

// Gives the pipe at `fd`, if it is one, a buffer of 1 MiB, what Linux lets
// any process ask for by default, where it has 64 KiB: the programs of a
// pipe then take turns a megabyte at a time rather than sixteen times as
// often (doc/performance.md). A pipe that keeps its size, for a limit or
// for its owner's quota, works as before.
inline void widen_pipe(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
#ifdef F_SETPIPE_SZ
  constexpr int wide = 1 << 20;
  if (::fcntl(fd, F_GETPIPE_SZ) < wide) static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, wide));
#endif
}

}  // namespace natjoin

#endif  // NATJOIN_SYS_PIPES_H_
