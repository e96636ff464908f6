#include "output/file_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "output/output_file.h"
#include "output/paths.h"

namespace natjoin {

bool sticky_forbids_rename(const std::string& target, const struct stat& file) {
  const uid_t me = ::geteuid();
  if (me == 0 || file.st_uid == me) return false;
  const std::string dir = directory_of(target);
  struct stat info {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &info) != 0) return false;
  return (info.st_mode & S_ISVTX) != 0 && info.st_uid != me;
}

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

bool is_append_only(int dir) {
  int flags = 0;
  return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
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

}  // namespace natjoin
