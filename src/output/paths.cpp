/*
 * Works out where output really goes and supplies names for the files made on the way.
 * resolve_path follows symbolic links one hop at a time, asking before each hop whether the path
 * spells one of the process's own descriptors. The other functions split paths, compare a name
 * with an open file, or make temporary files and names. They share no mutable state; failures come
 * back as -1, false or an empty string.
 */
#include "output/paths.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

namespace natjoin {
namespace {

// The descriptor that `path` names, or -1.
int descriptor_named(std::string_view path) {
  std::string spelled;  // with repeated slashes made one
  for (const char c : path) {
    if (c != '/' || spelled.empty() || spelled.back() != '/') spelled += c;
  }
  std::string_view p = spelled;
  if (p == "/dev/stdin") return 0;
  if (p == "/dev/stdout") return 1;
  if (p == "/dev/stderr") return 2;
  // Only digits to the very end count: "/dev/fd/12" gives 12, while "/dev/fd/1x", "/dev/fd/" and a
  // number too large for int give -1.
  const auto number_after = [&](std::string_view prefix) {
    if (!p.starts_with(prefix)) return -1;
    const std::string_view digits = p.substr(prefix.size());
    int n = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() ? n : -1;
  };
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (const int n = number_after(prefix); n >= 0) return n;
  }
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  return number_after(own);
}

}  // namespace

bool still_named(int dir, const char* name, int fd) {
  struct stat named {};
  struct stat open {};
  // Without following links, a symbolic link put in the name's place is compared as itself and
  // does not match. Failure of either stat also gives false.
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         same_file(named, open);
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string name_of_descriptor(int fd) {
  std::string name(4096, '\0');
  const ssize_t n = ::readlink(descriptor_path(fd).c_str(), name.data(), name.size());
  // Pipes and sockets read as text like "pipe:[123]", with no leading slash, and so have no path.
  if (n <= 0 || name.front() != '/') return {};
  name.resize(static_cast<std::size_t>(n));
  return name;
}

std::string directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view{}
                                                     : path.substr(0, slash + 1));
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string system_temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir != nullptr && *dir == '/' ? dir : "/tmp";
  if (!path.ends_with('/')) path += '/';
  return path;
}

int open_unnamed_file() {
  const std::string dir = system_temp_directory();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "natjoin-XXXXXX";
    // mkostemp writes the chosen name over the X's, and the unlink needs that name. The open
    // descriptor then keeps the file alive.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  return fd;
}

resolved_path resolve_path(std::string path) {
  constexpr int max_links = 40;  // the kernel's own limit
  for (int hop = 0; hop < max_links; ++hop) {
    // Tested on every hop and before lstat, so a link to /dev/stdout ends here as descriptor 1.
    if (const int fd = descriptor_named(path); fd >= 0) {
      return {resolved_path::kind::descriptor, std::move(path), fd};
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return {resolved_path::kind::file, std::move(path), -1};
    }
    // Links under /proc report size 0, hence the fixed 4096.
    std::string link(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0) return {resolved_path::kind::file, std::move(path), -1};
    link.resize(static_cast<std::size_t>(n));
    // A relative link counts from its own directory: "out/a" linking to "b" becomes "out/b".
    path = link.front() == '/' ? link : directory_of(path) + link;
  }
  return {resolved_path::kind::loop, std::move(path), -1};
}

// `size` characters for a temporary name or a token, from the kernel's
// random source or, failing that, the clock.
std::string random_suffix(std::size_t size) {
  constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[16];
  if (size > sizeof bytes) size = sizeof bytes;
  // With GRND_NONBLOCK an unready source fails instead of waiting; a short read takes the fallback
  // too.
  if (::getrandom(bytes, size, GRND_NONBLOCK) != static_cast<ssize_t>(size)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    auto seed = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(::getpid());
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005UL + 1442695040888963407UL;
      // The top byte is taken because the low bits of such a generator repeat soonest.
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string suffix;
  for (std::size_t k = 0; k < size; ++k) suffix += alphabet[bytes[k] % alphabet.size()];
  return suffix;
}

std::string leftover_prefix(std::string_view path, std::string_view infix) {
  // With the longer infix and six random characters the name reaches at most 1 + 200 + 13 + 6 =
  // 220 bytes, under the usual limit of 255.
  return "." + std::string(base_name(path).substr(0, 200)) + std::string(infix);
}

}  // namespace natjoin
