#include "sys/leased_map.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "sys/threads.h"

namespace natjoin {
namespace {

// The signal that tells of a lease broken, blocked in every thread and
// taken by the watcher alone.
int lease_signal() { return SIGRTMIN; }

// What the SIGBUS handler knows of the one mapping a process holds: a
// signal handler reaches nothing else.
std::atomic<char*> mapped_base{nullptr};
std::atomic<std::size_t> mapped_length{0};
std::atomic<bool> page_lost{false};

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// A page of the mapping that the file no longer holds reads as zeros; any
// other fault is the program's, and ends it as SIGBUS does.
void on_bus_error(int signal_number, siginfo_t* info, void*) {
  char* const base = mapped_base.load();
  auto* const at = static_cast<char*>(info->si_addr);
  if (base != nullptr && at >= base && at < base + mapped_length.load()) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    char* const start = at - (reinterpret_cast<std::uintptr_t>(at) & (page - 1));
    if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      page_lost.store(true);
      return;
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

leased_map::leased_map(int fd, bool populate) {
  sigset_t lease;
  sigemptyset(&lease);
  sigaddset(&lease, lease_signal());
  if (mapped_base.load() != nullptr || pthread_sigmask(SIG_BLOCK, &lease, nullptr) != 0) return;
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The file is taken as it is once the lease holds it: a program that
  // wrote it before has had its say, and none writes it after.
  if (::fcntl(fd_, F_SETSIG, lease_signal()) != 0 || ::fcntl(fd_, F_SETOWN, ::getpid()) != 0 ||
      ::fcntl(fd_, F_SETLEASE, F_RDLCK) != 0 || ::fstat(fd_, &info_) != 0 || info_.st_size <= 0) {
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<std::size_t>(info_.st_size);
  // The file's pages, then zeros to the end of the last page: a reader may
  // look one byte past the text.
  const std::size_t page = page_size();
  length_ = (size_ + 1 + page - 1) / page * page;
  void* const room = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* const file = room == MAP_FAILED
                         ? MAP_FAILED
                         : ::mmap(room, size_, PROT_READ,
                                  MAP_PRIVATE | MAP_FIXED | (populate ? MAP_POPULATE : 0), fd_, 0);
  struct sigaction bus {};
  bus.sa_sigaction = on_bus_error;
  bus.sa_flags = SA_SIGINFO;
  sigemptyset(&bus.sa_mask);
  if (file == MAP_FAILED || ::sigaction(SIGBUS, &bus, nullptr) != 0) {
    if (room != MAP_FAILED) ::munmap(room, length_);
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  base_ = static_cast<char*>(room);
  mapped_length.store(length_);
  mapped_base.store(base_);
  try {
    watcher_ = start_beside([this] { watch(); });
  } catch (const std::system_error&) {
    // No watcher, no lease: the bytes go into memory now.
    if (!move_into_memory()) changed_.store(true);
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
}

leased_map::~leased_map() {
  if (watcher_.joinable()) {
    sigval stop{};
    if (pthread_sigqueue(watcher_.native_handle(), lease_signal(), stop) == 0) {
      watcher_.join();
    } else {
      watcher_.detach();  // it ended already, after a broken lease
    }
  }
  if (fd_ >= 0) {
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
  }
  if (base_ != nullptr) {
    mapped_base.store(nullptr);
    ::munmap(base_, length_);
  }
}

bool leased_map::intact() const { return !changed_.load() && !page_lost.load(); }

void leased_map::watch() {
  sigset_t lease;
  sigemptyset(&lease);
  sigaddset(&lease, lease_signal());
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&lease, &info) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_code == SI_QUEUE) return;  // the mapping goes
    // The lease is broken: another program is about to write the file.
    if (!move_into_memory()) changed_.store(true);
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    return;
  }
}

bool leased_map::move_into_memory() {
  void* const own =
      ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (own == MAP_FAILED) return false;
  std::memcpy(own, base_, size_);
  // The file as copied: where the kernel's wait passed first, it may have
  // changed already.
  struct stat now {};
  if (::fstat(fd_, &now) != 0 || now.st_size != info_.st_size ||
      !same_time(now.st_mtim, info_.st_mtim) || !same_time(now.st_ctim, info_.st_ctim)) {
    changed_.store(true);
  }
  ::mprotect(own, length_, PROT_READ);
  if (::mremap(own, length_, length_, MREMAP_MAYMOVE | MREMAP_FIXED, base_) == MAP_FAILED) {
    ::munmap(own, length_);
    return false;
  }
  return true;
}

}  // namespace natjoin
