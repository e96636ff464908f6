// Waiting for a lock on a file.
#ifndef NATJOIN_SYS_FILE_LOCK_H_
#define NATJOIN_SYS_FILE_LOCK_H_

#include <sys/file.h>

#include <cerrno>

namespace natjoin {

// Takes an exclusive flock on `fd`, waiting for it; 0, or the errno.
inline int wait_for_lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace natjoin

#endif  // NATJOIN_SYS_FILE_LOCK_H_
