// The output written in place: the lock its writers take in turn, the
// backup of the bytes it overwrites, and their repair after a killed run.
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
#include "output/output_file.h"
#include "output/paths.h"
#include "sys/file_lock.h"
#include "sys/io.h"
#include "sys/pipes.h"
#include "sys/scoped_fd.h"
namespace natjoin {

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

}  // namespace natjoin
