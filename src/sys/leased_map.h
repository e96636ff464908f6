// A regular file mapped for reading, whose bytes stay as they were mapped
// for as long as the mapping lives, without a copy in memory of its own
// while nobody else writes the file.
//
// The mapping holds a read lease on the file (fcntl F_SETLEASE). Another
// program that opens the file for writing, or truncates it, first breaks
// the lease: the kernel holds it back (up to /proc/sys/fs/lease-break-time
// seconds) and tells this process, whose watcher thread then copies the
// mapped bytes into memory of its own at the same address and lets the
// lease go. The text read through the mapping never changes, and readers
// never notice the move.
//
// Should the process be stopped for longer than the kernel waits (a job
// suspended from the shell), the lease is taken away and the file may
// change before the copy: intact() then tells that the bytes may not be
// those mapped, and a page that the file no longer holds reads as zeros
// instead of killing the process with SIGBUS.
#ifndef NATJOIN_SYS_LEASED_MAP_H_
#define NATJOIN_SYS_LEASED_MAP_H_

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <thread>

namespace natjoin {

class leased_map {
 public:
  // Maps the bytes of the regular file open on `fd` as they are once the
  // lease is held, and a zero byte after them, where a read lease can be taken (no
  // other program has it open for writing, this process owns the file or
  // may lease any, the file system allows leases) and a thread started;
  // otherwise maps nothing. Requires: no thread of the process but the
  // caller's runs yet, so that every thread started later inherits the
  // block of the lease's signal. With `populate`, every page is mapped at
  // once, in one call, where readers would take a fault for each few.
  explicit leased_map(int fd, bool populate = false);
  leased_map(const leased_map&) = delete;
  leased_map& operator=(const leased_map&) = delete;
  // Stops the watcher, lets the lease go and unmaps.
  ~leased_map();

  bool mapped() const { return base_ != nullptr; }
  const char* data() const { return base_; }
  std::size_t size() const { return size_; }

  // Whether the bytes are still those mapped: false once the file changed
  // before they were copied (the process was stopped past the kernel's
  // wait), or a page of them was lost.
  bool intact() const;

 private:
  void watch();
  // Copies the mapped bytes into memory of the process's own, at the same
  // address; false where there is no memory for it.
  bool move_into_memory();

  int fd_ = -1;  // a descriptor of its own, which holds the lease
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t length_ = 0;  // of the mapping: size_ and a byte, in whole pages
  struct stat info_ {};     // the file as mapped
  std::atomic<bool> changed_{false};
  std::thread watcher_;
};

}  // namespace natjoin

#endif  // NATJOIN_SYS_LEASED_MAP_H_
