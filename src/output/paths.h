// What an output path names: a file to replace or write in place, or one
// of the process's own open descriptors, to be written as it is.
#ifndef NATJOIN_OUTPUT_PATHS_H_
#define NATJOIN_OUTPUT_PATHS_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace natjoin {

// Whether `a` and `b` describe one file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// Whether `a` is the file of `device` and `inode`.
inline bool same_file(const struct stat& a, dev_t device, ino_t inode) {
  return a.st_dev == device && a.st_ino == inode;
}

// What the names of the files a run leaves while it lives add to the name
// of its output, before the random characters that end them.
constexpr std::string_view temp_infix = ".natjoin-";
constexpr std::string_view backup_infix = ".natjoin-old-";
constexpr std::size_t name_suffix_length = 6;

// "." + the output's name (its first 200 bytes) + `infix`: what the name of
// each such file of the output at `path` begins with.
std::string leftover_prefix(std::string_view path, std::string_view infix);

// `size` characters of [A-Za-z0-9] (16 at most) for a temporary name or a
// token, from the kernel's random source or, failing that, the clock.
std::string random_suffix(std::size_t size);

// Whether `name` in the directory `dir` is still the file open on `fd`.
bool still_named(int dir, const char* name, int fd);

// The path of the process's descriptor `fd` as /proc/self/fd gives it.
std::string descriptor_path(int fd);
// The absolute path of the file open on `fd`, where it still has one;
// empty otherwise.
std::string name_of_descriptor(int fd);

// Everything up to and including the last "/"; empty for a bare name.
std::string directory_of(std::string_view path);

// What follows the last "/".
std::string_view base_name(std::string_view path);

// The directory where a temporary file goes when the output's own
// directory takes none: $TMPDIR when it is an absolute path, else /tmp;
// with a "/" at its end.
std::string system_temp_directory();

// A file of system_temp_directory() with no name, read and written by this
// process alone, which goes when its descriptor closes; -1, errno set, on
// a failure.
int open_unnamed_file();

struct resolved_path {
  enum class kind {
    file,        // `path` is what the links lead to, existing or not
    descriptor,  // the process's own descriptor `fd`
    loop,        // the links do not end
  };
  kind what = kind::file;
  std::string path;
  int fd = -1;
};

// Follows the symbolic links of the last component of `path` as far as
// they lead (a dangling link leads to the file it would create); the
// directories on the way need no resolving, since a rename acts through
// them. A path that names one of the process's own descriptors
// (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/PID/fd/N with this process's PID), as
// given or where a link leads, is that descriptor: its link would lead to
// the file the descriptor was opened on, not to how it was opened.
resolved_path resolve_path(std::string path);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_PATHS_H_
