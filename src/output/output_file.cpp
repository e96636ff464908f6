#include "output/output_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include "output/backup.h"
#include "output/paths.h"
#include "sys/io.h"
#include "sys/pipes.h"
#include "sys/scoped_fd.h"

namespace natjoin {
namespace {

// In a sticky directory (such as /tmp) only the owner of a file, or of the
// directory, may rename over it.
bool sticky_forbids_rename(const std::string& target, const struct stat& file) {
  const uid_t me = ::geteuid();
  if (me == 0 || file.st_uid == me) return false;
  const std::string dir = directory_of(target);
  struct stat info {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &info) != 0) return false;
  return (info.st_mode & S_ISVTX) != 0 && info.st_uid != me;
}

// Whether a new file of this process can have the owner and group of
// `file`: giving a file away is a right of the privileged, and a group one
// of the caller's own.
bool can_give_owner_of(const struct stat& file) {
  const uid_t me = ::geteuid();
  if (me == 0) return true;
  if (file.st_uid != me) return false;
  if (file.st_gid == ::getegid()) return true;
  gid_t groups[256];
  const int count = ::getgroups(256, groups);
  for (int k = 0; k < count; ++k) {
    if (groups[k] == file.st_gid) return true;
  }
  return false;
}

bool has_acl(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// An append-only directory takes new files but lets none be renamed or
// removed: a temporary file there could be neither put in place nor taken
// away.
bool is_append_only(int dir) {
  int flags = 0;
  return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// `size` characters for a temporary name or a token, from the kernel's
// random source or, failing that, the clock.
std::string random_suffix(std::size_t size = name_suffix_length) {
  constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[token_length];
  if (size > sizeof bytes) size = sizeof bytes;
  if (::getrandom(bytes, size, GRND_NONBLOCK) != static_cast<ssize_t>(size)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    auto seed = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(::getpid());
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005UL + 1442695040888963407UL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string suffix;
  for (std::size_t k = 0; k < size; ++k) suffix += alphabet[bytes[k] % alphabet.size()];
  return suffix;
}

// Takes an exclusive flock on `fd`, waiting for it.
int wait_for_lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

const file_calls& system_file_calls() {
  static const file_calls calls{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int dir, const char* name, mode_t mode) {
        return ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      },
      ::write,
      ::fchown,
      ::fchmod,
      ::close,
      [](int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); },
      ::ftruncate,
      ::fallocate,
      [](const char* path) { return ::access(path, W_OK); },
  };
  return calls;
}

int lock_for_writing(const char* query_path, const char* output_path) {
  const resolved_path output = resolve_path(output_path);
  if (output.what != resolved_path::kind::file) return -1;
  for (;;) {
    struct stat query {};
    struct stat target {};
    if (::stat(query_path, &query) != 0 || ::stat(output.path.c_str(), &target) != 0 ||
        !S_ISREG(query.st_mode) || !same_file(query, target)) {
      return -1;
    }
    const int fd = ::open(query_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (wait_for_lock(fd) != 0) {
      // No lock to be had here: the in-place write takes its own, or fails.
      ::close(fd);
      return -1;
    }
    struct stat locked {};
    // A run that replaced the file meanwhile leaves the lock on a file that
    // path no longer names: take the new one's.
    if (::fstat(fd, &locked) == 0 && ::stat(query_path, &query) == 0 && same_file(locked, query)) {
      return fd;
    }
    ::close(fd);
  }
}

repair_outcome repair_file(const char* path, int locked, scoped_fd* reading) {
  const resolved_path resolved = resolve_path(path);
  std::string file = resolved.path;
  std::string opened = file;
  if (resolved.what == resolved_path::kind::loop) return {};
  if (resolved.what == resolved_path::kind::descriptor) {
    // The file itself, not how the descriptor was opened; its name, where
    // it still has one, leads to the backups found by name.
    opened = descriptor_path(resolved.fd);
    file = name_of_descriptor(resolved.fd);
    if (file.empty()) file = opened;
  }
  struct stat info {};
  if (::stat(opened.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  scoped_fd fd(::open(opened.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  struct stat held {};
  const bool owned = locked < 0 || ::fstat(locked, &held) != 0 || !same_file(held, info);
  if (owned && wait_for_lock(fd.get()) != 0) return {};
  repair_outcome out = repair_backups(fd.get(), file, system_temp_directory());
  if (reading == nullptr || !owned || !out.refusal.empty()) return out;
  // A shared lock is no exclusive one made weaker, but one taken anew: a
  // writer in place may come between, and be killed.
  for (int attempt = 0; attempt < 8; ++attempt) {
    while (::flock(fd.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
    if (!carries_mark(fd.get())) break;
    if (wait_for_lock(fd.get()) != 0) break;
    repair_outcome again = repair_backups(fd.get(), file, system_temp_directory());
    out.notes.insert(out.notes.end(), again.notes.begin(), again.notes.end());
    if (!again.refusal.empty()) {
      out.refusal = std::move(again.refusal);
      return out;
    }
  }
  reading->reset(fd.release());
  return out;
}

output_file::output_file(const file_calls& calls) : calls_(calls), buf_(calls) {}

output_file::~output_file() { discard(); }

void output_file::discard() {
  if (buf_.fd >= 0) {
    if (cut_back_) {
      // Cut back only what this run wrote: not the bytes another program
      // added after them.
      const signal_block block;
      struct stat now {};
      if (::fstat(buf_.fd, &now) == 0 &&
          now.st_size == armed_.restore.length + buf_.written.load()) {
        ::ftruncate(buf_.fd, armed_.restore.length);
      } else {
        notes_.push_back(mixed_note_);
      }
      disarm(armed_);
      cut_back_ = false;
    }
    ::close(buf_.fd);
  }
  buf_.fd = -1;
  remove(backup_);
  remove(temp_);
  close_dir();
}

int output_file::open(const char* path, mode_t new_permissions, placement where,
                      const source_file& query) {
  new_permissions_ = new_permissions & 0666;  // an output is no program
  const auto stream = [&](auto&& open_it) { return where == placement::any ? open_it() : ENOTSUP; };
  if (*path == '\0') return ENOENT;
  resolved_path resolved = resolve_path(path);
  if (resolved.what == resolved_path::kind::loop) return ELOOP;
  if (resolved.what == resolved_path::kind::descriptor) {
    return stream([&] { return open_descriptor(resolved.fd); });
  }
  target_ = std::move(resolved.path);
  replacing_ = ::stat(target_.c_str(), &old_) == 0;
  // A file the caller may not write is not written, replaced or not.
  if (replacing_ && calls_.may_write(target_.c_str()) != 0) return errno;
  if (replacing_ && !S_ISREG(old_.st_mode)) return stream([&] { return open_stream(path); });
  is_query_ =
      replacing_ && query.known && old_.st_dev == query.device && old_.st_ino == query.inode;
  query_length_ = query.length;
  query_lock_ = query.lock;
  if (replacing_) {
    if (const int failure = repair_under_lock(query_lock_); failure != 0) return failure;
  }
  method_ = replacing_ && (old_.st_nlink > 1 || sticky_forbids_rename(target_, old_) ||
                           has_acl(target_) || !can_give_owner_of(old_))
                ? method::copy_over
                : method::replace;
  int failure = open_temp(directory_of(target_));
  if (replacing_ ? failure == EACCES || failure == EPERM : failure == EPERM && append_only_) {
    // The directory takes no new file, or keeps every file it is given:
    // the output is copied over the old one, or into a new file.
    method_ = method::copy_over;
    failure = open_temp(system_temp_directory());
  }
  if (failure == 0 && method_ == method::replace && replacing_ && !copy_attributes()) {
    method_ = method::copy_over;
  }
  return failure;
}

int output_file::open_stream(const char* path) {
  method_ = method::stream;
  buf_.fd = calls_.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_permissions_);
  if (buf_.fd >= 0) widen_pipe(buf_.fd);
  return buf_.fd >= 0 ? 0 : errno;
}

// The output goes through a copy of the process's descriptor `fd`, where
// and as that writes. A regular file is armed to be cut back to its length;
// one whose bytes the output would overwrite (opened for reading and
// writing, say, short of its end) is written as any file in place: from a
// complete temporary file, with a backup of what it overwrites.
int output_file::open_descriptor(int fd) {
  method_ = method::stream;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return EBADF;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  struct stat info {};
  if (::fstat(copy, &info) != 0 || !S_ISREG(info.st_mode)) {
    buf_.fd = copy;
    widen_pipe(copy);
    return 0;
  }
  const off_t at = ::lseek(copy, 0, SEEK_CUR);
  if ((flags & O_APPEND) == 0 && at >= 0 && at < info.st_size) {
    descriptor_.reset(copy);
    descriptor_at_ = at;
    method_ = method::copy_over;
    replacing_ = true;
    old_ = info;
    target_ = name_of_descriptor(fd);
    if (target_.empty()) target_ = descriptor_path(fd);
    return open_temp(system_temp_directory());
  }
  buf_.fd = copy;
  const std::string name = name_of_descriptor(fd);
  mixed_note_ = (name.empty() ? "the output" : name) +
                " was written by another program after this run's bytes: they are left in it";
  const signal_block block;
  armed_.written = &buf_.written;
  armed_.mixed_note = mixed_note_.c_str();
  armed_.restore = {copy, -1, 0, info.st_size, info.st_size};
  armed_.restoring = 1;
  if (!arm(armed_)) return EMFILE;
  cut_back_ = true;
  return 0;
}

int output_file::open_temp(const std::string& directory) {
  close_dir();
  const char* const dir_name = directory.empty() ? "." : directory.c_str();
  dir_path_ = directory;
  absolute_dir_ = directory;
  if (!directory.starts_with('/')) {
    std::string here(4096, '\0');
    if (::getcwd(here.data(), here.size()) != nullptr) {
      here.resize(std::char_traits<char>::length(here.c_str()));
      absolute_dir_ = here + (here.ends_with('/') ? "" : "/") + directory;
    }
  }
  dir_ = ::open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_ >= 0) {
    append_only_ = is_append_only(dir_);
    if (append_only_) return EPERM;
    remove_leftovers();
  } else {
    dir_ = ::open(dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);  // searchable, not readable
    if (dir_ < 0) return errno;
  }
  const std::string base(base_name(target_).substr(0, 200));
  damaged_note_ = target_ +
                  " is damaged: neither its old bytes nor the new are whole in it. The complete "
                  "output is in ";
  backup_note_ = "; its old bytes, after the first line, are in ";
  kept_backup_name_ = base + std::string(backup_infix) + random_suffix();
  {
    const signal_block block;
    armed_.dir = dir_;
    armed_.kept_backup_name = kept_backup_name_.c_str();
    armed_.dir_path = dir_path_.c_str();
    armed_.damaged_note = damaged_note_.c_str();
    armed_.backup_note = backup_note_.c_str();
    if (!arm(armed_)) return EMFILE;
  }
  int fd = -1;
  const int failure = create_locked(leftover_prefix(target_, temp_infix), temp_, fd, armed_.name);
  if (failure != 0) {
    const signal_block block;
    disarm(armed_);
    return failure;
  }
  buf_.fd = fd;
  kept_name_ = temp_.name.substr(1);
  const signal_block block;
  armed_.kept_name = kept_name_.c_str();
  return 0;
}

// A new name `prefix` + six characters in `dir_`, created, locked and
// recorded in `file` and, for the signals, in `armed_name`, its descriptor
// for writing in `write_fd`; a name
// that someone else removed or locked at once (a run cleaning up
// leftovers, between the two steps) is given up for another.
int output_file::create_locked(const std::string& prefix, own_file& file, int& write_fd,
                               const char*& armed_name) const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + random_suffix();
    const signal_block block;
    const int fd = calls_.make_temp(dir_, name.c_str(), 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errno;
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || !still_named(dir_, name.c_str(), fd)) {
      const int reason = lock < 0 ? errno : 0;
      if (lock >= 0) ::close(lock);
      ::close(fd);
      if (reason != 0) {
        ::unlinkat(dir_, name.c_str(), 0);
        return reason;
      }
      continue;
    }
    write_fd = fd;
    file.fd = lock;
    file.name = std::move(name);
    armed_name = file.name.c_str();
    return 0;
  }
  return EEXIST;
}

// Removes the temporary files of this output's name beside the new one
// whose writer is gone.
void output_file::remove_leftovers() {
  remove_dead_files(dir_, dir_path_, leftover_prefix(target_, temp_infix), notes_,
                    "a temporary file");
}

// The extended attributes of the output, given to the temporary file;
// false when one cannot be (the replacement would lose it).
bool output_file::copy_attributes() {
  const ssize_t size = ::listxattr(target_.c_str(), nullptr, 0);
  if (size <= 0) return size == 0 || errno == ENOTSUP || errno == ENODATA;
  std::string names(static_cast<std::size_t>(size), '\0');
  const ssize_t listed = ::listxattr(target_.c_str(), names.data(), names.size());
  if (listed < 0) return false;
  names.resize(static_cast<std::size_t>(listed));
  std::string value;
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* const name = names.c_str() + at;
    if (std::string_view(name) == backup_mark) continue;  // a stale mark is no attribute
    for (;;) {
      const ssize_t length = ::getxattr(target_.c_str(), name, nullptr, 0);
      if (length < 0) return false;
      value.resize(static_cast<std::size_t>(length));
      const ssize_t got = ::getxattr(target_.c_str(), name, value.data(), value.size());
      if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
      if (got < 0) return false;
      value.resize(static_cast<std::size_t>(got));
      break;
    }
    if (::fsetxattr(buf_.fd, name, value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

// The temporary file takes on what the output was, or the mode of a new
// one. An owner or group that cannot be given leaves the output to be
// copied over instead.
int output_file::finish_temp() {
  const int fd = buf_.fd;
  if (replacing_) {
    if (calls_.fchown(fd, old_.st_uid, old_.st_gid) != 0) {
      if (errno != EPERM) return errno;
      method_ = method::copy_over;
      return 0;
    }
    // After the owner: a change of owner clears the set-user-ID bit.
    if (calls_.fchmod(fd, old_.st_mode & 07777) != 0) return errno;
    return 0;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (calls_.fchmod(fd, new_permissions_ & ~mask) != 0) return errno;
  return 0;
}

int output_file::commit() {
  int failure = buf_.error;
  if (failure == 0 && !stream_.good()) failure = EIO;
  if (method_ == method::stream) {
    if (failure == 0 && cut_back_) {
      const int check = ::fcntl(buf_.fd, F_DUPFD_CLOEXEC, 0);
      if (check < 0 || calls_.close(check) != 0) failure = errno;
      if (failure == 0) {
        signal_block block;
        block.keep();
        disarm(armed_);
        cut_back_ = false;
      }
    }
    if (!cut_back_) {
      const int fd = buf_.fd;
      buf_.fd = -1;
      if (calls_.close(fd) != 0 && failure == 0) failure = errno;
    }
    discard();  // cuts a descriptor's file back after a failure
    return failure;
  }
  if (failure == 0 && method_ == method::replace) failure = finish_temp();
  if (failure == 0 && method_ == method::replace) failure = rename_temp();
  if (failure == 0 && method_ == method::copy_over) failure = copy_over();
  discard();
  return failure;
}

// Closes the temporary file, checking that its writes arrived, and renames
// it over the output; a rename the file system or the directory refuses
// for this path leaves the output to be copied over.
int output_file::rename_temp() {
  const int fd = buf_.fd;
  buf_.fd = -1;
  if (calls_.close(fd) != 0) return errno;
  signal_block block;
  if (calls_.rename(dir_, temp_.name.c_str(), std::string(base_name(target_)).c_str()) == 0) {
    block.keep();
    disarm(armed_);
    temp_.name.clear();
    remove(temp_);
    return 0;
  }
  const int reason = errno;
  if (reason != EBUSY && reason != EXDEV && reason != EPERM && reason != EACCES) return reason;
  method_ = method::copy_over;
  return 0;
}

// Copies the complete output over the existing file (or into a new one,
// where the directory would not take it by rename). From the first byte
// written on, a failure or a signal puts the old bytes back from the
// backup; should that fail too, both files are kept and named.
int output_file::copy_over() {
  if (buf_.fd >= 0) {
    const int fd = buf_.fd;
    buf_.fd = -1;
    if (calls_.close(fd) != 0) return errno;
  }
  // A temporary file that was to replace the output has the output's mode
  // and owner by now: a backup's partner is this user's and private.
  struct stat temp {};
  if (::fstat(temp_.fd, &temp) != 0) return errno;
  if (temp.st_uid != ::geteuid() && ::fchown(temp_.fd, ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    return errno;
  }
  if ((temp.st_mode & 07777) != 0600 && ::fchmod(temp_.fd, 0600) != 0) return errno;
  const int flags = replacing_ ? O_RDWR | O_CLOEXEC : O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const scoped_fd opened(descriptor_.get() >= 0
                             ? descriptor_.release()
                             : calls_.open(target_.c_str(), flags, new_permissions_ & ~mask));
  const int target = opened.get();
  if (target < 0) return errno;
  // A descriptor may be open for writing alone: its old bytes are read
  // through a descriptor of its own.
  const bool through_descriptor = descriptor_at_ >= 0;
  const scoped_fd reader(
      through_descriptor ? ::open(descriptor_path(target).c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (through_descriptor && reader.get() < 0) return errno;
  int failure = lock_target(target);
  struct stat now {};
  if (failure == 0 && ::fstat(target, &now) != 0) failure = errno;
  if (failure != 0) return failure;
  const bool self = is_query_ && same_file(now, old_) &&
                    static_cast<std::size_t>(now.st_size) == query_length_ &&
                    static_cast<std::size_t>(temp.st_size) >= query_length_;
  // Where the copy goes in the file, and where it comes from in the
  // temporary file; a descriptor's file is written at its offset and keeps
  // what lies past the output, as a write through it would.
  const off_t from = through_descriptor ? descriptor_at_
                     : self             ? static_cast<off_t>(query_length_)
                                        : 0;
  const off_t temp_from = through_descriptor ? 0 : from;
  const off_t end = from + (temp.st_size - temp_from);
  failure = reserve(target, from, end);
  if (failure == 0) {
    failure = write_backup(through_descriptor ? reader.get() : target, target, now, from, temp_from,
                           temp.st_size, !through_descriptor);
  }
  if (failure != 0) {
    // Cut to its own length, the file gives back the blocks reserved past it.
    ::ftruncate(target, now.st_size);
    remove(backup_);
    unmark();
    if (!replacing_) ::unlink(target_.c_str());
    return failure;
  }
  failure = ::lseek(target, from, SEEK_SET) < 0 ? errno : 0;
  if (failure == 0) failure = copy_bytes(temp_.fd, temp_from, temp.st_size, target);
  if (failure == 0 && !through_descriptor && calls_.ftruncate(target, temp.st_size) != 0) {
    failure = errno;
  }
  // A descriptor closed without an error: the writes arrived.
  const int check = failure == 0 ? ::fcntl(target, F_DUPFD_CLOEXEC, 0) : -1;
  if (failure == 0 && (check < 0 || calls_.close(check) != 0)) failure = errno;
  if (failure != 0) {
    restore_or_keep();
    if (!replacing_ && damage_.empty()) ::unlink(target_.c_str());
    return failure;
  }
  signal_block block;
  block.keep();
  armed_.restoring = 0;
  remove(backup_);
  unmark();
  remove(temp_);
  return 0;
}

// Takes the mark of an in-place write off the output, once its backup is
// gone or its damage told.
void output_file::unmark() {
  const signal_block block;
  if (armed_.marked != 0) ::fremovexattr(armed_.restore.target, backup_mark);
  armed_.marked = 0;
}

// Puts back what killed runs left half-written in the output, under the
// lock of its writers that `locked` holds, or that is taken here.
int output_file::repair_under_lock(int locked) {
  repair_outcome repaired = repair_file(target_.c_str(), locked);
  notes_.insert(notes_.end(), repaired.notes.begin(), repaired.notes.end());
  if (repaired.refusal.empty()) return 0;
  damage_ = std::move(repaired.refusal);
  return ENOTRECOVERABLE;
}

// The lock that runs copying over one file take in turn, held until
// `target` is closed; already held where the output is the query. Once it
// is held, no run but a dead one can have left the file half-written:
// such a run's backup is put back before this run makes its own.
int output_file::lock_target(int target) {
  struct stat locked {};
  struct stat opened {};
  if (::fstat(target, &opened) != 0) return errno;
  int holder = query_lock_;
  if (query_lock_ < 0 || ::fstat(query_lock_, &locked) != 0 || !same_file(locked, opened)) {
    if (const int failure = wait_for_lock(target); failure != 0) return failure;
    holder = target;
  }
  return replacing_ ? repair_under_lock(holder) : 0;
}

// Makes sure the file can grow to `length` before a byte of it changes:
// the file-size limit, and the blocks from `from` on, where the file
// system can reserve them.
int output_file::reserve(int target, off_t from, off_t length) const {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(length) > limit.rlim_cur) {
    return EFBIG;
  }
  if (length <= from) return 0;
  if (calls_.fallocate(target, FALLOC_FL_KEEP_SIZE, from, length - from) == 0) return 0;
  const int reason = errno;
  return reason == EOPNOTSUPP || reason == ENOSYS ? 0 : reason;
}

// Writes the bytes of `target` (the file `now`) from `from` on to a new
// backup, marks `target` with it, and arms the signals to put them back.
// The backup's first line goes last: a backup without one tells a later run
// that `target` is untouched.
int output_file::write_backup(int source, int target, const struct stat& now, off_t from,
                              off_t temp_from, off_t temp_length, bool cut) {
  int made = -1;
  if (const int failure =
          create_locked(leftover_prefix(target_, backup_infix), backup_, made, armed_.backup_name);
      failure != 0) {
    return failure;
  }
  scoped_fd fd(made);
  const std::string blank = std::string(backup_header_size - 1, ' ') + '\n';
  int failure = write_all(calls_.write, fd.get(), blank.data(), blank.size());
  checksum sum;
  if (failure == 0) failure = copy_bytes(source, from, now.st_size, fd.get(), &sum);
  if (failure != 0) return failure;
  backup_record record{now.st_dev,  now.st_ino, from,  now.st_size, temp_from,
                       temp_length, cut,        false, sum.value(), random_suffix(token_length),
                       temp_.name};
  {
    const signal_block block;
    const std::string mark = absolute_dir_ + backup_.name + " " + record.token;
    record.marked = ::fsetxattr(target, backup_mark, mark.data(), mark.size(), 0) == 0;
    armed_.restore.target = target;
    armed_.marked = record.marked ? 1 : 0;
  }
  const std::string header = backup_header(record);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return errno;
  failure = write_all(calls_.write, fd.get(), header.data(), header.size());
  if (failure != 0) return failure;
  if (calls_.close(fd.release()) != 0) return errno;
  const signal_block block;
  armed_.restore = {target, backup_.fd,  static_cast<off_t>(backup_header_size),
                    from,   now.st_size, descriptor_at_};
  armed_.restoring = 1;
  return 0;
}

// The copy over the output failed: its old bytes go back from the backup,
// or, should they not, the complete output and the backup stay under
// names that no later run takes for leftovers, and damage() says where.
void output_file::restore_or_keep() {
  char buffer[1 << 16];
  const bool restored = put_back(armed_.restore, buffer, sizeof buffer, calls_.ftruncate);
  {
    const signal_block block;
    armed_.restoring = 0;
  }
  if (restored) {
    remove(backup_);
    unmark();
    return;  // discard() removes the temporary file
  }
  unmark();
  const signal_block block;
  const auto keep = [&](own_file& file, const std::string& kept) {
    const bool renamed =
        ::renameat2(dir_, file.name.c_str(), dir_, kept.c_str(), RENAME_NOREPLACE) == 0;
    std::string path = dir_path_ + (renamed ? kept : file.name);
    file.name.clear();
    return path;
  };
  const std::string output = keep(temp_, kept_name_);
  const std::string backup = keep(backup_, kept_backup_name_);
  disarm(armed_);
  damage_ = damaged_note_ + output + backup_note_ + backup;
}

// Writes the bytes of `from` between `at` and `end` to `to`, at its offset,
// adding them to `sum` where there is one.
int output_file::copy_bytes(int from, off_t at, off_t end, int to, checksum* sum) const {
  static constexpr std::size_t piece = std::size_t{1} << 18;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[piece]);
  char small[4096];
  char* const data = buffer ? buffer.get() : small;
  const std::size_t size = buffer ? piece : sizeof small;
  while (at < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(size)));
    int error = 0;
    const std::size_t n = read_up_to(from, data, want, error, at);
    if (error != 0) return error;
    if (n < want) return EIO;  // the file is shorter than it was
    if (sum != nullptr) sum->add(data, n);
    if (const int failure = write_all(calls_.write, to, data, n); failure != 0) return failure;
    at += static_cast<off_t>(n);
  }
  return 0;
}

// Removes a file of this run: its name first, then its lock, so that no
// later run finds it unlocked.
void output_file::remove(own_file& file) {
  if (!file.name.empty()) {
    const signal_block block;
    ::unlinkat(dir_, file.name.c_str(), 0);
    if (&file == &temp_) {
      armed_.name = nullptr;
      disarm(armed_);
    } else {
      armed_.backup_name = nullptr;
    }
    file.name.clear();
  }
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
}

void output_file::close_dir() {
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
}

std::streamsize output_file::fd_buf::xsputn(const char* data, std::streamsize size) {
  std::size_t done = 0;
  const int failure = write_all(calls.write, fd, data, static_cast<std::size_t>(size), &done);
  // The stream turns a short write into badbit.
  if (failure != 0 && error == 0) error = failure;
  written.fetch_add(static_cast<std::streamsize>(done), std::memory_order_relaxed);
  return static_cast<std::streamsize>(done);
}

}  // namespace natjoin
