// Reads and writes of a descriptor that finish what they start: a call
// that a signal interrupts (EINTR) is made again, and one that moves fewer
// bytes than asked goes on from where it stopped. None allocates or makes
// a call that a signal handler may not make.
#ifndef NATJOIN_SYS_IO_H_
#define NATJOIN_SYS_IO_H_

#include <sys/types.h>

#include <cstddef>

namespace natjoin {

// Reads up to `size` bytes into `data`, from where `fd` stands or, with
// `at` 0 or more, from the byte `at` of the file. Returns the bytes read:
// fewer only at the end of the file or at a failure, which sets `error` to
// its errno (else 0).
std::size_t read_up_to(int fd, char* data, std::size_t size, int& error, off_t at = -1) noexcept;

// One read of up to `size` bytes, made again where a signal interrupts
// it, for a reader that takes what comes (a pipe's bytes as they arrive):
// from where `fd` stands or, with `at` 0 or more, from the byte `at`.
// Returns the bytes read, 0 at the end of the file or at a failure, which
// sets `error` to its errno (else 0).
std::size_t read_once(int fd, char* data, std::size_t size, int& error, off_t at = -1) noexcept;

// Writes the `size` bytes of `data`, where `fd` stands or, with `at` 0 or
// more, at the byte `at` of the file; 0, or the errno of the write that
// failed (EIO for one that wrote nothing).
int write_all(int fd, const char* data, std::size_t size, off_t at = -1) noexcept;
// The same through `write`, a stand-in for write(2) (tests give one that
// fails), adding the bytes written, those before a failure too, to
// `*written` where it is given.
int write_all(ssize_t (*write)(int, const void*, std::size_t), int fd, const char* data,
              std::size_t size, std::size_t* written = nullptr) noexcept;

}  // namespace natjoin

#endif  // NATJOIN_SYS_IO_H_
