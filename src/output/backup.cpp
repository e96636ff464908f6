/*
 * Puts back files that a killed run left half overwritten. A backup is one header line, naming the
 * file by device and inode and giving the range saved, followed by the old bytes. repair_backups
 * looks for backups beside the file and in the temporary directory; for each one it can lock,
 * repair_in reads the record, has put_back restore the bytes and the old length, and only then
 * removes the backup. What was done, or could not be, is gathered as messages for the caller.
 */
#include "output/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "output/paths.h"
#include "sys/scoped_fd.h"

namespace natjoin {
namespace {

constexpr std::string_view header_start = "natjoin backup ";

// The record at the start of a backup, and where its bytes begin; false
// when it holds no such record.
bool read_record(int fd, backup_record& record, off_t& data_at) {
  // Enough for the longest header: 15 characters of start, four numbers of up to 20 digits, three
  // spaces and the newline make 99.
  char line[128];
  const ssize_t n = ::pread(fd, line, sizeof line, 0);
  if (n <= 0) return false;
  const std::string_view text(line, static_cast<std::size_t>(n));
  const std::size_t end = text.find('\n');
  if (!text.starts_with(header_start) || end == std::string_view::npos) return false;
  const char* at = line + header_start.size();
  const char* const stop = line + end;
  unsigned long long fields[4];
  for (unsigned long long& field : fields) {
    const auto [next, ec] = std::from_chars(at, stop, field);
    if (ec != std::errc()) return false;
    // Steps over one space. With fewer than four numbers the next from_chars gets an empty range,
    // which is an error, so a short record is refused.
    at = next < stop && *next == ' ' ? next + 1 : next;
  }
  if (at != stop) return false;
  record = {static_cast<dev_t>(fields[0]), static_cast<ino_t>(fields[1]),
            static_cast<off_t>(fields[2]), static_cast<off_t>(fields[3])};
  // The old bytes start right after the newline: in "natjoin backup 1 2 3 4" it stands at index
  // 22, so they begin at 23.
  data_at = static_cast<off_t>(end + 1);
  // A number beyond the range of off_t has turned negative in the cast and is refused here, as is
  // a length that ends before the saved range starts.
  return record.from >= 0 && record.length >= record.from;
}

ssize_t plain_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int plain_truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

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

// Repairs `path`, the file `file`, from the backups of it in `directory`.
void repair_in(const std::string& directory, const std::string& path, const struct stat& file,
               std::vector<std::string>& said) {
  const listing entries =
      list(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!entries) return;
  const int dir = ::dirfd(entries.get());
  // Long names are cut to 200 bytes, so files that share those bytes also share a prefix; the
  // device and inode in the record tell them apart.
  const std::string prefix =
      "." + std::string(base_name(path).substr(0, 200)) + std::string(backup_infix);
  std::unique_ptr<char[]> buffer;
  constexpr std::size_t buffer_size = std::size_t{1} << 18;
  bool repaired = false;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    // The length must match exactly too, or a longer name that happens to begin with the prefix
    // would be taken for a backup.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + name_suffix_length) continue;
    // Closed after the name is gone: no later run may find it unlocked.
    const scoped_fd fd(
        ::openat(dir, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    backup_record record;
    off_t data_at = 0;
    struct stat info {};
    // A live writer holds the lock.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(dir, entry->d_name, fd.get())) {
      // O_NOFOLLOW has turned away symbolic links, and O_NONBLOCK keeps the open of a FIFO from
      // waiting for a writer until S_ISREG rules it out.
      continue;
    }
    if (!read_record(fd.get(), record, data_at)) {
      // Killed while it wrote the first line, before any byte of the file
      // it was for had changed.
      if (::unlinkat(dir, entry->d_name, 0) == 0) {
        said.push_back("removed " + directory + std::string(name) +
                       ", an unfinished backup of an earlier run that was killed");
      }
      continue;
    }
    if (record.device != file.st_dev || record.inode != file.st_ino) continue;  // another's
    const std::string backup = directory + std::string(name);
    bool restored = false;
    // Replaced only when the open fails; put_back returns a plain bool, so its failures are
    // reported under this general reason.
    int reason = EIO;
    {
      // Opened without O_TRUNC, since the bytes before the saved range exist nowhere but in the
      // file itself.
      const scoped_fd target(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
      struct stat now {};
      if (target.get() < 0) reason = errno;
      // The path is opened anew and may lead to another file than the one examined at the start;
      // old bytes must not go into that one.
      if (target.get() >= 0 && ::fstat(target.get(), &now) == 0 && same_file(now, file)) {
        // Allocated for the first backup that needs it and reused for later ones.
        if (!buffer) buffer.reset(new char[buffer_size]);
        restored = put_back({target.get(), fd.get(), data_at, record.from, record.length},
                            buffer.get(), buffer_size, plain_write, plain_truncate);
      }
    }
    if (restored) {
      // The backup goes only after a full restore. A run killed before this point leaves it in
      // place, and the next run can write the same bytes to the same offsets again.
      repaired = true;
      ::unlinkat(dir, entry->d_name, 0);
      said.push_back("put back the old bytes of " + path + " from " + backup +
                     ", the backup of an earlier run that was killed while writing it in place");
    } else {
      said.push_back("cannot put back the old bytes of " + path + " from " + backup + ": " +
                     std::strerror(reason) + "; the backup stays");
    }
  }
  // The killed run's temporary file: the complete output it was copying.
  if (repaired) {
    // Done after the loop, because the listing made in there rewinds a copy of `dir`, and with it
    // the position this listing reads from.
    remove_dead_files(dir, directory,
                      "." + std::string(base_name(path).substr(0, 200)) + ".natjoin-", said,
                      "a temporary file");
  }
}

}  // namespace

void remove_dead_files(int dir, const std::string& directory, const std::string& prefix,
                       std::vector<std::string>& said, std::string_view what) {
  // Works on a copy, because the listing closes its descriptor and the caller still needs `dir`.
  const listing entries = list(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!entries) return;
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + name_suffix_length) continue;
    // Closed after the name is gone: no later run may find it unlocked.
    const scoped_fd fd(
        ::openat(dir, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    // The order matters: the lock is held before the name is removed, so a file that a live run
    // has locked stays, and the message is added only once the removal has succeeded.
    if (fd.get() >= 0 && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(dir, entry->d_name, fd.get()) &&
        ::unlinkat(dir, entry->d_name, 0) == 0) {
      said.push_back("removed " + directory + std::string(name) + ", " + std::string(what) +
                     " of an earlier run that was killed");
    }
  }
}

// Writes all `size` bytes and returns 0, or the errno of the failure. Short writes continue where
// they stopped: of 10 bytes, a write of 4 is followed by one for the remaining 6.
int write_all(ssize_t (*write)(int, const void*, std::size_t), int fd, const char* data,
              std::size_t size) noexcept {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and would repeat forever, so it counts as EIO.
    if (w <= 0) return w < 0 ? errno : EIO;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Must stay in step with read_record, which parses this line. Device 5, inode 77, from 100 and
// length 300 give "natjoin backup 5 77 100 300" and a newline.
std::string backup_header(const backup_record& record) {
  return std::string(header_start) + std::to_string(record.device) + " " +
         std::to_string(record.inode) + " " + std::to_string(record.from) + " " +
         std::to_string(record.length) + "\n";
}

// Allocates nothing and cannot throw: the caller lends the buffer and the two calls that change
// the target. With a negative `backup` there are no bytes to copy, and only the length is
// restored.
bool put_back(const restore_plan& plan, char* buffer, std::size_t size,
              ssize_t (*write)(int, const void*, std::size_t),
              int (*truncate)(int, off_t)) noexcept {
  if (plan.backup >= 0) {
    // The write function takes no offset, so the target's own position is set once and advances
    // with each write; the backup is read by explicit offset.
    if (::lseek(plan.target, plan.from, SEEK_SET) < 0) return false;
    for (off_t at = plan.data_at;;) {
      const ssize_t n = ::pread(plan.backup, buffer, size, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      if (write_all(write, plan.target, buffer, static_cast<std::size_t>(n)) != 0) return false;
      at += n;
    }
  }
  // Comes after the copy, to drop what was written past the old end. With from 100, length 300 and
  // a target grown to 500 bytes, the copy starts at 100 and this cuts the file to 300.
  while (truncate(plan.target, plan.length) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::vector<std::string> repair_backups(const std::string& path,
                                        const std::string& temp_directory) {
  std::vector<std::string> said;
  struct stat file {};
  // A path that is missing or not a regular file has nothing to restore, which is no error: the
  // list is simply empty.
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return said;
  const std::string own = directory_of(path);
  repair_in(own, path, file, said);
  struct stat a {};
  struct stat b {};
  // Compares the directories themselves, as one may be spelled in two ways. Searching the same one
  // twice would repeat the message of every backup that could not be put back. If either stat
  // fails they count as different, and repair_in returns quietly for one it cannot open.
  const bool same = ::stat(own.empty() ? "." : own.c_str(), &a) == 0 &&
                    ::stat(temp_directory.c_str(), &b) == 0 && same_file(a, b);
  if (!same) repair_in(temp_directory, path, file, said);
  return said;
}

}  // namespace natjoin
