// The output file: the place it is written to, how it is put in place, and
// its stream buffer.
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
#include "output/file_attributes.h"
#include "output/paths.h"
#include "sys/file_lock.h"
#include "sys/io.h"
#include "sys/pipes.h"
#include "sys/scoped_fd.h"
namespace natjoin {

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
  is_query_ = replacing_ && query.known && same_file(old_, query.device, query.inode);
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
  kept_backup_name_ = base + std::string(backup_infix) + random_suffix(name_suffix_length);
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
    std::string name = prefix + random_suffix(name_suffix_length);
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
