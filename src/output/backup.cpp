#include "output/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>

#include "output/paths.h"
#include "sys/io.h"
#include "sys/scoped_fd.h"

namespace natjoin {
namespace {

constexpr std::string_view header_start = "natjoin backup 2 ";
constexpr off_t page = 4096;

// Why a file named as one of natjoin's own cannot be trusted to be one:
// empty when this user's run could have made it.
std::string distrust(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "it is no regular file";
  if (info.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(info.st_uid);
  if ((info.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("its mode is ") + mode + ", not 0600";
  }
  if (info.st_nlink != 1) return "it has " + std::to_string(info.st_nlink) + " links";
  return {};
}

// A file named as one of natjoin's own in `dir`, opened without following a
// link and without waiting on a FIFO; `why_not` says why it is not trusted.
struct leftover {
  scoped_fd fd;
  struct stat info {};
  std::string why_not;  // empty: trusted
  int error = 0;        // the errno of the open, or 0
};

void open_leftover(int dir, const char* name, leftover& file) {
  file.fd.reset(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.fd.get() < 0) {
    file.error = errno;
    file.why_not = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return;
  }
  if (::fstat(file.fd.get(), &file.info) != 0) {
    file.error = errno;
    file.why_not = std::strerror(errno);
    return;
  }
  file.why_not = distrust(file.info);
}

// Whether no live run holds `file`, still the file `name` in `dir`.
bool dead(int dir, const char* name, int file) {
  return ::flock(file, LOCK_EX | LOCK_NB) == 0 && still_named(dir, name, file);
}

enum class header_state { valid, unfinished, invalid };

// The first line of the backup `fd`.
header_state read_record(int fd, backup_record& record) {
  char line[backup_header_size];
  int error = 0;
  const std::size_t n = read_up_to(fd, line, sizeof line, error, 0);
  if (error != 0) return header_state::invalid;
  const std::string_view text(line, n);
  // The line is written last: until then the backup begins with spaces.
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos || (first == backup_header_size - 1 && text[first] == '\n')) {
    return header_state::unfinished;
  }
  if (text.size() != backup_header_size || text.back() != '\n' || !text.starts_with(header_start)) {
    return header_state::invalid;
  }
  const char* at = line + header_start.size();
  const char* const stop = line + backup_header_size - 1;
  const auto number = [&](auto& field, int base = 10) {
    const auto [next, ec] = std::from_chars(at, stop, field, base);
    if (ec != std::errc() || next == stop || *next != ' ') return false;
    at = next + 1;
    return true;
  };
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long from = 0;
  long long length = 0;
  long long temp_from = 0;
  long long temp_length = 0;
  int cut = 0;
  int marked = 0;
  std::size_t name_size = 0;
  if (!number(device) || !number(inode) || !number(from) || !number(length) || !number(temp_from) ||
      !number(temp_length) || !number(cut) || !number(marked) || !number(record.sum, 16)) {
    return header_state::invalid;
  }
  if (stop - at < static_cast<std::ptrdiff_t>(token_length + 1) || at[token_length] != ' ') {
    return header_state::invalid;
  }
  record.token.assign(at, token_length);
  at += token_length + 1;
  if (!number(name_size) || name_size == 0 || name_size > static_cast<std::size_t>(stop - at)) {
    return header_state::invalid;
  }
  record.temp_name.assign(at, name_size);
  record.device = static_cast<dev_t>(device);
  record.inode = static_cast<ino_t>(inode);
  record.from = static_cast<off_t>(from);
  record.length = static_cast<off_t>(length);
  record.temp_from = static_cast<off_t>(temp_from);
  record.temp_length = static_cast<off_t>(temp_length);
  record.cut = cut != 0;
  record.marked = marked != 0;
  const bool sound = record.from >= 0 && record.length >= record.from && record.temp_from >= 0 &&
                     record.temp_length >= record.temp_from && (cut | marked) <= 1 &&
                     record.temp_name.find('/') == std::string::npos;
  return sound ? header_state::valid : header_state::invalid;
}

// Reads or writes exactly `size` bytes of `fd` at `at`; false at an error
// or the end of the file.
bool read_exactly(int fd, char* data, std::size_t size, off_t at) noexcept {
  int error = 0;
  return read_up_to(fd, data, size, error, at) == size;
}

bool write_exactly(int fd, const char* data, std::size_t size, off_t at) noexcept {
  return write_all(fd, data, size, at) == 0;
}

// A directory's entries, read through a descriptor that the listing owns.
using listing = std::unique_ptr<DIR, int (*)(DIR*)>;

listing list(int dir) {
  DIR* const entries = dir >= 0 ? ::fdopendir(dir) : nullptr;
  // fdopendir takes over the descriptor only when it succeeds; after a failure it is still ours to
  // close.
  if (entries == nullptr && dir >= 0) ::close(dir);
  if (entries != nullptr) ::rewinddir(entries);  // a copy of a descriptor shares its position
  return {entries, ::closedir};
}

bool named_with(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.size() == prefix.size() + name_suffix_length;
}

// The name under which a kept file stays visible: without its leading dot,
// so that no later run takes it for a leftover.
std::string visible(std::string_view name) { return std::string(name.substr(1)); }

// The mark of a file written in place: the backup's path and its token.
struct mark {
  bool supported = true;  // whether the file system holds marks
  bool present = false;
  std::string backup;
  std::string token;
};

mark read_mark(int file) {
  mark found;
  char value[4096 + token_length + 2];
  const ssize_t n = ::fgetxattr(file, backup_mark, value, sizeof value);
  if (n < 0) {
    found.supported = errno != ENOTSUP;
    return found;
  }
  const std::string_view text(value, static_cast<std::size_t>(n));
  // Anything but "/PATH TOKEN" is no mark of natjoin's: it is named as one
  // that leads nowhere.
  found.present = true;
  if (text.size() > token_length + 2 && text.front() == '/' &&
      text[text.size() - token_length - 1] == ' ' && text.find('\0') == std::string_view::npos) {
    found.backup = std::string(text.substr(0, text.size() - token_length - 1));
    found.token = std::string(text.substr(text.size() - token_length));
  }
  return found;
}

// Puts back the file `path` (open as `file_`) from the backups that killed
// runs left of it.
class repairer {
 public:
  repairer(int file, const struct stat& info, const std::string& path, repair_outcome& out)
      : file_(file), info_(info), path_(path), out_(out), mark_(read_mark(file)) {}

  void by_mark() {
    if (!mark_.present) return;
    if (mark_.backup.empty()) {
      drop_mark("it carries a mark of an in-place write that names no backup");
      return;
    }
    const std::string directory = directory_of(mark_.backup);
    const scoped_fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 && errno == ENOENT) {
      drop_mark("its backup " + mark_.backup + " is gone");
      return;
    }
    if (dir.get() < 0) {
      refuse(mark_.backup, std::strerror(errno));
      return;
    }
    const std::string name(base_name(mark_.backup));
    marked_dir_ = directory;
    marked_name_ = name;
    consider(dir.get(), directory, name, true);
  }

  void by_name(const std::string& directory) {
    if (!out_.refusal.empty()) return;
    const listing entries = list(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entries) return;
    const int dir = ::dirfd(entries.get());
    const std::string prefix = leftover_prefix(path_, backup_infix);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries.get())) {
      if (named_with(entry->d_name, prefix)) names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
      if (!out_.refusal.empty()) return;
      if (name == marked_name_ && same_directory(directory, marked_dir_)) continue;
      consider(dir, directory, name, false);
    }
  }

 private:
  static bool same_directory(const std::string& a, const std::string& b) {
    struct stat x {};
    struct stat y {};
    return !b.empty() && ::stat(a.empty() ? "." : a.c_str(), &x) == 0 &&
           ::stat(b.c_str(), &y) == 0 && same_file(x, y);
  }

  // The backup `name` in `dir`, reached through the file's mark or by its
  // name alone.
  void consider(int dir, const std::string& directory, const std::string& name, bool marked) {
    const std::string shown = directory + name;
    leftover backup;
    open_leftover(dir, name.c_str(), backup);
    if (marked && backup.error == ENOENT) {
      drop_mark("its backup " + shown + " is gone");
      return;
    }
    if (!backup.why_not.empty()) {
      if (marked) {
        refuse(shown, backup.error != 0 ? "it cannot be opened: " + backup.why_not
                                        : "it cannot be trusted: " + backup.why_not);
      } else if (backup.error != ENOENT) {
        out_.notes.push_back("ignored " + shown + ": " + backup.why_not +
                             ", so no run of this user made it");
      }
      return;
    }
    // A live writer holds the lock. Under the lock of this file's writers,
    // that is a writer of another file of the same name.
    if (!dead(dir, name.c_str(), backup.fd.get())) {
      if (marked) refuse(shown, "a run that is still going holds it");
      return;
    }
    backup_record record;
    switch (read_record(backup.fd.get(), record)) {
      case header_state::unfinished:
        // Killed while it wrote the backup, before any byte of the file it
        // was for had changed.
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
          out_.notes.push_back("removed " + shown +
                               ", an unfinished backup of an earlier run that was killed");
        }
        if (marked) remove_mark();
        return;
      case header_state::invalid:
        if (marked) {
          refuse(shown, "it is damaged: its first line is not a backup's");
        } else {
          out_.notes.push_back("ignored " + shown + ": its first line is not a backup's");
        }
        return;
      case header_state::valid:
        break;
    }
    if (!same_file(info_, record.device, record.inode)) {
      // Another file's, or a mark copied with the file to another.
      if (marked) drop_mark("its mark names the backup " + shown + " of another file");
      return;
    }
    const bool paired = marked && record.token == mark_.token;
    if (marked && !paired) {
      drop_mark("its mark does not match the backup " + shown);
      marked = false;
    }
    if (!paired && record.marked) {
      // The file lost the mark when its write completed, or it is a new
      // file that was given the inode number of the old one.
      keep(dir, directory, name, record,
           "it has been written or made anew since an earlier run was killed while writing it "
           "in place");
      return;
    }
    apply(dir, directory, name, backup, record);
  }

  void apply(int dir, const std::string& directory, const std::string& name, leftover& backup,
             const backup_record& record) {
    const std::string shown = directory + name;
    const off_t data_at = static_cast<off_t>(backup_header_size);
    if (backup.info.st_size != data_at + (record.length - record.from) ||
        !sums_to(backup.fd.get(), data_at, record.length - record.from, record.sum)) {
      refuse(shown, "it is cut short or damaged: its bytes do not match its first line");
      return;
    }
    leftover temp;
    open_leftover(dir, record.temp_name.c_str(), temp);
    const std::string temp_shown = directory + record.temp_name;
    if (!temp.why_not.empty() || temp.info.st_size != record.temp_length ||
        !dead(dir, record.temp_name.c_str(), temp.fd.get())) {
      refuse(shown, "the new bytes it was copying, " + temp_shown + ", " +
                        (temp.why_not.empty() ? std::string("are not whole") : temp.why_not));
      return;
    }
    const scoped_fd writable(reopen_for_writing());
    if (writable.get() < 0) {
      refuse(shown, std::string("the file cannot be written: ") + std::strerror(errno));
      return;
    }
    if (!left_by(record, writable.get(), temp.fd.get(), backup.fd.get())) {
      keep(dir, directory, name, record,
           "it has changed since an earlier run was killed while writing it in place");
      return;
    }
    if (!put_back({writable.get(), backup.fd.get(), data_at, record.from, record.length}, buffer(),
                  buffer_size, ::ftruncate)) {
      refuse(shown, std::string("its bytes could not be put back: ") + std::strerror(errno));
      return;
    }
    // The mark goes last: until then a later run finds the backup by it.
    ::unlinkat(dir, name.c_str(), 0);
    ::unlinkat(dir, record.temp_name.c_str(), 0);
    remove_mark();
    out_.notes.push_back("put back the old bytes of " + path_ + " from " + shown +
                         ", the backup of an earlier run that was killed while writing it in "
                         "place");
  }

  // Whether the file is what the run of `record` can have left: its new
  // bytes up to some offset and its old bytes after it, or wholly one of
  // the two.
  bool left_by(const backup_record& r, int file, int temp, int backup) {
    struct stat now {};
    if (::fstat(file, &now) != 0) return false;
    const off_t size = now.st_size;
    const off_t new_end = r.from + (r.temp_length - r.temp_from);
    if (size < r.from) return false;
    char* const f = buffer();
    char* const other = f + buffer_size / 2;
    const std::size_t step = buffer_size / 2;
    // A query written in place as its own output begins with its bytes.
    if (r.temp_from == r.from) {
      for (off_t at = 0; at < r.from;) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(r.from - at, step));
        if (!read_exactly(file, f, n, at) || !read_exactly(temp, other, n, at) ||
            std::memcmp(f, other, n) != 0) {
          return false;
        }
        at += static_cast<off_t>(n);
      }
    }
    // new_until: the first offset where the file differs from its new bytes;
    // old_from: where it holds nothing but its old bytes to its end.
    off_t new_until = -1;
    off_t old_from = size > r.length ? size : r.from;
    for (off_t at = r.from; at < size;) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, step));
      if (!read_exactly(file, f, n, at)) return false;
      if (new_until < 0) {
        const auto m =
            static_cast<std::size_t>(std::clamp<off_t>(new_end - at, 0, static_cast<off_t>(n)));
        if (m > 0 && !read_exactly(temp, other, m, r.temp_from + (at - r.from))) return false;
        std::size_t same = 0;
        while (same < m && f[same] == other[same]) ++same;
        if (same < n) new_until = at + static_cast<off_t>(same);
      }
      const auto o =
          static_cast<std::size_t>(std::clamp<off_t>(r.length - at, 0, static_cast<off_t>(n)));
      if (o > 0) {
        if (!read_exactly(backup, other, o, static_cast<off_t>(backup_header_size) + (at - r.from)))
          return false;
        for (std::size_t k = o; k > 0; --k) {
          if (f[k - 1] != other[k - 1]) {
            old_from = std::max(old_from, at + static_cast<off_t>(k));
            break;
          }
        }
      }
      at += static_cast<off_t>(n);
    }
    if (new_until < 0) new_until = size;
    if (size > r.length) return new_until == size;
    if (size == r.length) return old_from <= new_until;
    // Shorter than it was: cut after its new bytes, and perhaps given some
    // of its old bytes back since.
    return r.cut && new_until == new_end && old_from <= new_end;
  }

  bool sums_to(int fd, off_t at, off_t size, std::uint64_t want) {
    checksum sum;
    char* const data = buffer();
    for (off_t done = 0; done < size;) {
      const auto n = static_cast<std::size_t>(std::min<off_t>(size - done, buffer_size));
      if (!read_exactly(fd, data, n, at + done)) return false;
      sum.add(data, n);
      done += static_cast<off_t>(n);
    }
    return sum.value() == want;
  }

  // A descriptor of the file for writing, the file itself whatever its
  // path now names.
  int reopen_for_writing() const {
    int fd = ::open(descriptor_path(file_).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return -1;
    if (fd < 0) fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !same_file(opened, info_))) {
      ::close(fd);
      errno = ESTALE;
      return -1;
    }
    return fd;
  }

  // Leaves the file as it is, and the backup visible beside it.
  void keep(int dir, const std::string& directory, const std::string& name,
            const backup_record& record, const std::string& why) {
    const std::string kept = visible(name);
    const bool renamed = ::renameat2(dir, name.c_str(), dir, kept.c_str(), RENAME_NOREPLACE) == 0;
    leftover temp;
    open_leftover(dir, record.temp_name.c_str(), temp);
    if (temp.why_not.empty() && dead(dir, record.temp_name.c_str(), temp.fd.get())) {
      ::unlinkat(dir, record.temp_name.c_str(), 0);
    }
    if (mark_.present && name == marked_name_) remove_mark();
    out_.notes.push_back("left " + path_ + " as it is: " + why + "; that run's backup of its old " +
                         "bytes, after the first line, is kept in " + directory +
                         (renamed ? kept : name));
  }

  void refuse(const std::string& backup, const std::string& why) {
    out_.refusal = path_ + " may be half-written by an earlier run that was killed, and its " +
                   "backup " + backup + " cannot put it back: " + why +
                   ". Put the old bytes back by hand, or remove the backup to use the file as it "
                   "is";
  }

  void drop_mark(const std::string& why) {
    remove_mark();
    out_.notes.push_back(path_ + " may be half-written by an earlier run that was killed: " + why +
                         "; it is used as it is");
  }

  void remove_mark() {
    ::fremovexattr(file_, backup_mark);
    mark_.present = false;
  }

  char* buffer() {
    if (!buffer_) buffer_.reset(new char[buffer_size]);
    return buffer_.get();
  }

  static constexpr std::size_t buffer_size = std::size_t{1} << 18;

  int file_;
  struct stat info_;
  const std::string& path_;
  repair_outcome& out_;
  mark mark_;
  std::string marked_dir_;
  std::string marked_name_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace

bool carries_mark(int fd) { return ::fgetxattr(fd, backup_mark, nullptr, 0) >= 0; }

void checksum::mix(const char* block) {
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint64_t word = 0;
    std::memcpy(&word, block + 8 * k, 8);
    std::uint64_t lane = lanes_[k] ^ (word * 0xC2B2AE3D27D4EB4FU);
    lane = (lane << 31) | (lane >> 33);
    lanes_[k] = lane * 0x9E3779B97F4A7C15U;
  }
}

void checksum::add(const char* data, std::size_t size) {
  total_ += size;
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    size -= take;
    if (pending_size_ < sizeof pending_) return;
    mix(pending_);
    pending_size_ = 0;
  }
  for (; size >= sizeof pending_; data += sizeof pending_, size -= sizeof pending_) mix(data);
  std::memcpy(pending_, data, size);
  pending_size_ = size;
}

std::uint64_t checksum::value() const {
  std::uint64_t h = total_ * 0x27D4EB2F165667C5U;
  for (const std::uint64_t lane : lanes_) h = (h ^ lane) * 0x9E3779B97F4A7C15U;
  for (std::size_t k = 0; k < pending_size_; ++k) {
    h = (h ^ static_cast<unsigned char>(pending_[k])) * 0x100000001B3U;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDU;
  h ^= h >> 33;
  return h;
}

std::string backup_header(const backup_record& record) {
  char sum[17];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(record.sum));
  std::string line = std::string(header_start) + std::to_string(record.device) + " " +
                     std::to_string(record.inode) + " " + std::to_string(record.from) + " " +
                     std::to_string(record.length) + " " + std::to_string(record.temp_from) + " " +
                     std::to_string(record.temp_length) + " " + (record.cut ? "1" : "0") + " " +
                     (record.marked ? "1" : "0") + " " + sum + " " + record.token + " " +
                     std::to_string(record.temp_name.size()) + " " + record.temp_name;
  line.resize(backup_header_size - 1, ' ');
  return line + '\n';
}

bool put_back(const restore_plan& plan, char* buffer, std::size_t size,
              int (*truncate)(int, off_t)) noexcept {
  if (size < static_cast<std::size_t>(page)) return false;
  struct stat now {};
  if (::fstat(plan.target, &now) != 0 || now.st_size < plan.from) return false;
  const auto cut = [&](off_t length) {
    while (truncate(plan.target, length) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  };
  const auto copy = [&](off_t at, off_t n) {
    const auto bytes = static_cast<std::size_t>(n);
    return read_exactly(plan.backup, buffer, bytes, plan.data_at + (at - plan.from)) &&
           write_exactly(plan.target, buffer, bytes, at);
  };
  off_t end = now.st_size;
  if (end > plan.length) {
    if (!cut(plan.length)) return false;
    end = plan.length;
  }
  // Past `end` the file holds no new byte.
  for (off_t at = end; at < plan.length;) {
    const off_t n = std::min<off_t>(plan.length - at, static_cast<off_t>(size));
    if (!copy(at, n)) return false;
    at += n;
  }
  // A page written at once is written whole or not at all by a run that is
  // killed: from the last page down, the file stays new bytes, then old.
  for (off_t high = end; high > plan.from;) {
    const off_t low = std::max(plan.from, (high - 1) / page * page);
    if (!copy(low, high - low)) return false;
    high = low;
  }
  if (plan.offset >= 0) ::lseek(plan.target, plan.offset, SEEK_SET);
  // Cut to the length it has, a file gives back the blocks reserved past it.
  return cut(plan.length);
}

repair_outcome repair_backups(int file, const std::string& path,
                              const std::string& temp_directory) {
  repair_outcome out;
  struct stat info {};
  if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) return out;
  repairer repair(file, info, path, out);
  repair.by_mark();
  const std::string own = directory_of(path);
  repair.by_name(own);
  struct stat a {};
  struct stat b {};
  const bool same = ::stat(own.empty() ? "." : own.c_str(), &a) == 0 &&
                    ::stat(temp_directory.c_str(), &b) == 0 && same_file(a, b);
  if (!same) repair.by_name(temp_directory);
  return out;
}

void remove_dead_files(int dir, const std::string& directory, const std::string& prefix,
                       std::vector<std::string>& said, std::string_view what) {
  const listing entries = list(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!entries) return;
  // The temporary files that a killed run's backups still need, to tell
  // what that run left of its file.
  const std::string backups = prefix + "old-";
  std::vector<std::string> names;
  std::set<std::string> needed;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (named_with(name, prefix)) names.emplace_back(name);
    if (!named_with(name, backups)) continue;
    leftover backup;
    open_leftover(dir, entry->d_name, backup);
    backup_record record;
    if (backup.why_not.empty() && read_record(backup.fd.get(), record) == header_state::valid) {
      needed.insert(record.temp_name);
    }
  }
  for (const std::string& name : names) {
    if (needed.contains(name)) continue;
    // Closed after the name is gone: no later run may find it unlocked.
    leftover file;
    open_leftover(dir, name.c_str(), file);
    if (!file.why_not.empty()) {
      if (file.error != ENOENT) {
        said.push_back("ignored " + directory + name + ": " + file.why_not +
                       ", so no run of this user made it");
      }
      continue;
    }
    if (dead(dir, name.c_str(), file.fd.get()) && ::unlinkat(dir, name.c_str(), 0) == 0) {
      said.push_back("removed " + directory + name + ", " + std::string(what) +
                     " of an earlier run that was killed");
    }
  }
}

}  // namespace natjoin
