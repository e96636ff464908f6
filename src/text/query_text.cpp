#include "text/query_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/io.h"
#include "sys/pipes.h"
#include "sys/scoped_fd.h"
#include "sys/threads.h"

namespace natjoin {

namespace {

// A file is read in parts of this size at least, each by a thread of its
// own. Reading is mostly the kernel's copy into memory new to the process,
// whose pages it must first clear, and the parts share that work on the
// largest queries (doc/performance.md).
constexpr std::size_t part_bytes = std::size_t{8} << 20;

// A file is mapped from this size on: below, a read costs less than taking
// the lease, the mapping and its watcher.
constexpr std::size_t least_mapped_bytes = std::size_t{1} << 20;

// Reads bytes `first` to `last` - 1 of the file into `into` + `first`, and
// returns where the reading stopped: at `last`, or short of it at the end
// of the file. Sets `error` to errno when a read fails.
std::size_t read_range(int fd, char* into, std::size_t first, std::size_t last, int& error) {
  int failure = 0;
  first += read_up_to(fd, into + first, last - first, failure, static_cast<off_t>(first));
  if (failure != 0) error = failure;
  return first;
}

}  // namespace

query_text::query_text(const char* path, std::size_t threads, bool may_map) {
  const scoped_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error_ = errno;
    return;
  }
  struct stat info {};
  std::size_t size_hint = 0;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    permissions_ = info.st_mode & 0777;
    source_ = {true, info.st_dev, info.st_ino, 0};
    if (info.st_size > 0) size_hint = static_cast<std::size_t>(info.st_size);
    if (may_map && size_hint >= least_mapped_bytes) {
      // On one or two processors, mapping every page at once costs less
      // than the faults of the readers; on many, their faults run side by
      // side (doc/performance.md).
      auto mapping = std::make_unique<leased_map>(fd.get(), threads <= 2);
      if (mapping->mapped()) {
        mapped_ = std::move(mapping);
        return;
      }
    }
  }
  widen_pipe(fd.get());
  read_all(fd.get(), size_hint, threads);
}

// Reads until the end, not up to the size: a file can grow or shrink while
// it is read, and a pipe has no size at all. What was read is the query.
// A read error leaves the text empty.
void query_text::read_all(int fd, std::size_t size_hint, std::size_t threads) {
  // One byte more than the size, so that the read that finds the end needs
  // no second buffer.
  bytes_.reserve(size_hint + 1);
  const std::size_t parts = parts_for(size_hint, part_bytes, threads);
  if (parts >= 2) {
    bytes_.resize(size_hint);  // leaves the chars unwritten
    const std::size_t read = read_in_parts(fd, size_hint, parts);
    bytes_.resize(error_ != 0 ? 0 : read);
    if (error_ != 0) return;
    // Reads from here on go on from where the text ends.
    if (::lseek(fd, static_cast<off_t>(read), SEEK_SET) < 0) {
      error_ = errno;
      bytes_.clear();
      return;
    }
  }
  for (;;) {
    if (bytes_.size() == bytes_.capacity()) {
      bytes_.reserve(std::max<std::size_t>(1 << 16, 2 * bytes_.size()));
    }
    const std::size_t old_size = bytes_.size();
    bytes_.resize(bytes_.capacity());  // leaves the new chars unwritten
    const std::size_t room = bytes_.size() - old_size;
    int failure = 0;
    const std::size_t n = read_up_to(fd, bytes_.data() + old_size, room, failure);
    bytes_.resize(old_size + n);
    if (failure != 0) {
      error_ = failure;
      bytes_.clear();
    }
    if (n < room) return;  // the end of the file, or a failure
  }
}

std::size_t query_text::read_in_parts(int fd, std::size_t size, std::size_t parts) {
  // Parts start at a huge page's boundary (big_allocator.h), so that each
  // thread clears pages of its own.
  constexpr std::size_t page = std::size_t{2} << 20;
  const auto start = [&](std::size_t k) {
    return k == parts ? size : part_start(size / page, k, parts) * page;
  };
  std::vector<int> errors(parts, 0);
  std::vector<std::size_t> ends(parts, 0);
  char* const into = bytes_.data();
  run_parts(parts, [&](std::size_t k) {
    ends[k] = read_range(fd, into, start(k), start(k + 1), errors[k]);
  });
  // The text is what was read without a gap: a file that shrank meanwhile
  // ends where the first part that stopped short stopped.
  for (std::size_t k = 0; k < parts; ++k) {
    if (errors[k] != 0) {
      error_ = errors[k];
      return 0;
    }
    if (ends[k] < start(k + 1)) return ends[k];
  }
  return size;
}

}  // namespace natjoin
