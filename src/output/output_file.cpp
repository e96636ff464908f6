#include "output/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

namespace natjoin {
namespace {

constexpr std::string_view temp_infix = ".natjoin-";
constexpr std::size_t temp_suffix_length = 6;

// Everything up to and including the last "/"; empty for a bare name.
std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view{}
                                                     : path.substr(0, slash + 1));
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `path` with every symbolic link of its last component followed, as far as
// the links lead (a dangling link leads to the file it would create). The
// directories on the way need no resolving: a rename acts through them.
// Empty when the links do not end (a loop), or when they lead through the
// process's own descriptors (/dev/stdout, /proc/self/fd/N): those name an
// open file, which is to be written, not replaced.
std::string final_target(std::string path) {
  constexpr int max_links = 40;  // the kernel's own limit
  for (int hop = 0; hop < max_links; ++hop) {
    if (path.starts_with("/proc/") || path.starts_with("/dev/fd/")) return {};
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string link(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0) return path;
    link.resize(static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : directory_of(path) + link;
  }
  return {};
}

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

// The directory where a temporary file goes when the output's own
// directory takes none.
std::string system_temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir == '/' ? dir : "/tmp";
  if (!path.ends_with('/')) path += '/';
  return path;
}

// Six characters for a temporary name, from the kernel's random source or,
// failing that, the clock.
std::string random_suffix() {
  constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[temp_suffix_length];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    auto seed = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(::getpid());
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005UL + 1442695040888963407UL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix += alphabet[b % alphabet.size()];
  return suffix;
}

// Whether `name` in `dir` is still the file open on `fd`.
bool still_named(int dir, const char* name, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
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
  };
  return calls;
}

output_file::output_file(const file_calls& calls) : calls_(calls), buf_(calls) {}

output_file::~output_file() { discard(); }

void output_file::discard() {
  if (buf_.fd >= 0) ::close(buf_.fd);
  buf_.fd = -1;
  remove_temp();
  close_dir();
}

int output_file::open(const char* path, mode_t new_permissions, placement where,
                      const source_file& query) {
  new_permissions_ = new_permissions & 0666;  // an output is no program
  const auto stream = [&] { return where == placement::any ? open_stream(path) : ENOTSUP; };
  target_ = final_target(path);
  if (target_.empty()) return stream();
  replacing_ = ::stat(target_.c_str(), &old_) == 0;
  // A file its owner made read-only is not written, replaced or not.
  if (replacing_ && ::access(target_.c_str(), W_OK) != 0) return errno;
  if (replacing_ && !S_ISREG(old_.st_mode)) return stream();
  is_query_ =
      replacing_ && query.known && old_.st_dev == query.device && old_.st_ino == query.inode;
  query_length_ = query.length;
  method_ = replacing_ && (old_.st_nlink > 1 || sticky_forbids_rename(target_, old_) ||
                           has_acl(target_) || !can_give_owner_of(old_))
                ? method::copy_over
                : method::replace;
  int failure = open_temp(directory_of(target_));
  if (replacing_ && (failure == EACCES || failure == EPERM)) {
    // The directory takes no new file: the output is copied over the old.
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
  return buf_.fd >= 0 ? 0 : errno;
}

int output_file::open_temp(const std::string& directory) {
  close_dir();
  const char* const dir_name = directory.empty() ? "." : directory.c_str();
  dir_path_ = directory;
  dir_ = ::open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_ >= 0) {
    remove_leftovers();
  } else {
    dir_ = ::open(dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);  // searchable, not readable
    if (dir_ < 0) return errno;
  }
  return create_temp();
}

// A new name, created and locked; a name that someone else removed or
// locked at once (a run cleaning up leftovers, between the two steps) is
// given up for another.
int output_file::create_temp() {
  const std::string prefix =
      "." + std::string(base_name(target_).substr(0, 200)) + std::string(temp_infix);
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
      if (reason != 0) return reason;
      continue;
    }
    buf_.fd = fd;
    lock_ = lock;
    temp_name_ = std::move(name);
    kept_name_ = temp_name_.substr(1);
    kept_note_ = "natjoin: the complete output is in " + dir_path_ + kept_name_ + "\n";
    temp_note_ = "natjoin: the complete output is in " + dir_path_ + temp_name_ + "\n";
    armed_.dir = dir_;
    armed_.name = temp_name_.c_str();
    armed_.kept_name = kept_name_.c_str();
    armed_.kept_note = kept_note_.c_str();
    armed_.kept_note_size = kept_note_.size();
    armed_.temp_note = temp_note_.c_str();
    armed_.temp_note_size = temp_note_.size();
    if (!arm(armed_)) {
      remove_temp();
      return EMFILE;
    }
    return 0;
  }
  return EEXIST;
}

// Removes the temporary files of this output's name beside the new one
// whose writer is gone: their lock can be taken.
void output_file::remove_leftovers() {
  const int dir = dir_;
  const std::string prefix =
      "." + std::string(base_name(target_).substr(0, 200)) + std::string(temp_infix);
  const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* const entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + temp_suffix_length) continue;
    const int fd = ::openat(dir, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        still_named(dir, entry->d_name, fd) && ::unlinkat(dir, entry->d_name, 0) == 0) {
      removed_.push_back(dir_path_ + std::string(name));
    }
    ::close(fd);
  }
  ::closedir(entries);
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
    const int fd = buf_.fd;
    buf_.fd = -1;
    if (calls_.close(fd) != 0 && failure == 0) failure = errno;
    return failure;
  }
  if (failure == 0 && method_ == method::replace) failure = finish_temp();
  if (failure == 0 && method_ == method::replace) failure = rename_temp();
  if (failure == 0 && method_ == method::copy_over) failure = copy_over();
  discard();
  return failure;
}

// Closes the temporary file, checking that its writes arrived, and renames
// it over the output; a rename the file system refuses for this path
// leaves the output to be copied over.
int output_file::rename_temp() {
  const int fd = buf_.fd;
  buf_.fd = -1;
  if (calls_.close(fd) != 0) return errno;
  signal_block block;
  if (calls_.rename(dir_, temp_name_.c_str(), std::string(base_name(target_)).c_str()) == 0) {
    block.keep();
    disarm(armed_);
    temp_name_.clear();
    return 0;
  }
  const int reason = errno;
  if (reason != EBUSY && reason != EXDEV) return reason;
  method_ = method::copy_over;
  return 0;
}

// Copies the complete output over the existing file. From the first byte
// written on, a signal or a failure keeps the complete output (or, when
// the file is the query, cuts it back to the query).
int output_file::copy_over() {
  if (buf_.fd >= 0) {
    const int fd = buf_.fd;
    buf_.fd = -1;
    if (calls_.close(fd) != 0) return errno;
  }
  struct stat temp {};
  if (::fstat(lock_, &temp) != 0) return errno;
  const int target = calls_.open(target_.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (target < 0) return errno;
  struct stat now {};
  const bool self = is_query_ && ::fstat(target, &now) == 0 && now.st_dev == old_.st_dev &&
                    now.st_ino == old_.st_ino &&
                    static_cast<std::size_t>(now.st_size) == query_length_ &&
                    static_cast<std::size_t>(temp.st_size) >= query_length_;
  const off_t start = self ? static_cast<off_t>(query_length_) : 0;
  {
    const signal_block block;
    if (self) {
      armed_.restore_length = start;
      armed_.restore_fd = target;
    } else {
      armed_.keep = 1;
    }
  }
  int failure = ::lseek(target, start, SEEK_SET) < 0 ? errno : 0;
  if (failure == 0) failure = copy_bytes(target, start);
  if (failure == 0 && calls_.ftruncate(target, temp.st_size) != 0) failure = errno;
  signal_block block;
  armed_.restore_fd = -1;
  if (failure != 0) {
    const bool restored = self && ::ftruncate(target, start) == 0;
    ::close(target);
    if (!restored) keep_temp();
    return failure;
  }
  if (calls_.close(target) != 0) {
    failure = errno;
    if (self) {
      // The descriptor is gone: cut the file back through its path.
      if (::truncate(target_.c_str(), start) != 0) keep_temp();
    } else {
      keep_temp();
    }
    return failure;
  }
  block.keep();
  remove_temp();
  return 0;
}

// Writes the temporary file from byte `from` on to `to`.
int output_file::copy_bytes(int to, off_t from) const {
  static constexpr std::size_t piece = std::size_t{1} << 18;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[piece]);
  char small[4096];
  char* const data = buffer ? buffer.get() : small;
  const std::size_t size = buffer ? piece : sizeof small;
  for (off_t at = from;;) {
    const ssize_t n = ::pread(lock_, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = calls_.write(to, data + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
    at += n;
  }
}

// The copy over the output failed: the complete output stays, under a name
// that no later run takes for a leftover.
void output_file::keep_temp() {
  if (temp_name_.empty()) return;
  const signal_block block;
  const bool renamed =
      ::renameat2(dir_, temp_name_.c_str(), dir_, kept_name_.c_str(), RENAME_NOREPLACE) == 0;
  kept_path_ = dir_path_ + (renamed ? kept_name_ : temp_name_);
  disarm(armed_);
  temp_name_.clear();
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void output_file::remove_temp() {
  if (temp_name_.empty()) {
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    return;
  }
  const signal_block block;
  ::unlinkat(dir_, temp_name_.c_str(), 0);
  disarm(armed_);
  temp_name_.clear();
  // After the name is gone: no later run may find it unlocked.
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void output_file::close_dir() {
  if (dir_ >= 0) ::close(dir_);
  dir_ = -1;
}

std::streamsize output_file::fd_buf::xsputn(const char* data, std::streamsize size) {
  std::streamsize done = 0;
  while (done < size) {
    const ssize_t n = calls.write(fd, data + done, static_cast<std::size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The stream turns a short write into badbit.
      if (error == 0) error = n < 0 ? errno : EIO;
      break;
    }
    done += n;
  }
  return done;
}

}  // namespace natjoin
