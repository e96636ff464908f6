#include "driver/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "driver/signals.h"

namespace natjoin {
namespace {

// Everything up to and including the last "/"; empty for a bare name.
std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view{}
                                                     : path.substr(0, slash + 1));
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

// ".NAME.natjoin-XXXXXX" beside `target`, the name cut so that the whole
// stays within the 255 bytes a file name may have.
std::string temp_pattern(const std::string& target) {
  const std::string dir = directory_of(target);
  const std::string_view name = std::string_view(target).substr(dir.size()).substr(0, 200);
  std::string pattern = dir;
  pattern += '.';
  pattern += name;
  pattern += ".natjoin-XXXXXX";
  return pattern;
}

}  // namespace

const file_calls& system_file_calls() {
  static const file_calls calls{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](char* pattern) { return ::mkostemp(pattern, O_CLOEXEC); },
      ::write,
      ::fchown,
      ::fchmod,
      ::close,
      ::rename,
  };
  return calls;
}

output_file::output_file(const file_calls& calls) : calls_(calls), buf_(calls) {}

output_file::~output_file() {
  if (buf_.fd >= 0) ::close(buf_.fd);
  remove_temp();
}

int output_file::open(const char* path, mode_t new_permissions, placement where) {
  new_permissions_ = new_permissions & 0777;
  const auto in_place = [&] {
    return where == placement::any ? open_in_place(path, new_permissions_) : ENOTSUP;
  };
  target_ = final_target(path);
  if (target_.empty()) return in_place();
  replacing_ = ::stat(target_.c_str(), &old_) == 0;
  // A file its owner made read-only is not written, replaced or not, as it
  // was not when natjoin wrote in place.
  if (replacing_ && ::access(target_.c_str(), W_OK) != 0) return errno;
  if (replacing_ &&
      (!S_ISREG(old_.st_mode) || old_.st_nlink > 1 || sticky_forbids_rename(target_, old_))) {
    return in_place();
  }
  const int failure = open_temp();
  if (replacing_ && (failure == EACCES || failure == EPERM)) {
    return in_place();  // the directory takes no new file
  }
  return failure;
}

int output_file::open_in_place(const char* path, mode_t permissions) {
  buf_.fd = calls_.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions);
  return buf_.fd >= 0 ? 0 : errno;
}

int output_file::open_temp() {
  std::string pattern = temp_pattern(target_);
  const signal_block block;
  const int fd = calls_.make_temp(pattern.data());
  if (fd < 0) return errno;
  temp_ = std::move(pattern);
  arm_removal(temp_.c_str());
  buf_.fd = fd;
  return 0;
}

// The temporary file takes on what the output was, or the mode of a new one.
int output_file::finish_temp() const {
  const int fd = buf_.fd;
  if (replacing_) {
    // Giving a file away is a right of the privileged; without it the owner
    // stays the caller's, and the group is kept where the caller is in it.
    if (calls_.fchown(fd, old_.st_uid, old_.st_gid) != 0) {
      if (errno != EPERM) return errno;
      if (calls_.fchown(fd, static_cast<uid_t>(-1), old_.st_gid) != 0 && errno != EPERM) {
        return errno;
      }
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
  if (failure == 0 && !temp_.empty()) failure = finish_temp();
  const int fd = buf_.fd;
  buf_.fd = -1;
  if (calls_.close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && !temp_.empty()) {
    const signal_block block;
    if (calls_.rename(temp_.c_str(), target_.c_str()) == 0) {
      disarm_removal();
      temp_.clear();
    } else {
      failure = errno;
    }
  }
  if (failure != 0) remove_temp();
  return failure;
}

void output_file::remove_temp() {
  if (temp_.empty()) return;
  const signal_block block;
  ::unlink(temp_.c_str());
  disarm_removal();
  temp_.clear();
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
