// The old bytes that writing a file in place destroys, kept on disk until
// the new bytes are complete, so that a failure, a signal or a killed run
// can put them back.
//
// A backup is a file ".NAME.natjoin-old-XXXXXX" beside the output's
// temporary file (in the output's own directory, or in the system's
// temporary directory when that takes no new file). Its first line names
// the file it belongs to and what it holds,
//
//   natjoin backup DEVICE INODE FROM LENGTH
//
// and the bytes after that line are the file's old bytes from offset FROM
// on: put back at FROM, with the file cut to LENGTH, they give the file as
// it was. (A query written in place as its own output keeps its own bytes:
// its backup holds no bytes, only the length to cut it back to.)
//
// The run that writes a backup holds a lock (flock) on it until the backup
// is removed. A backup whose lock can be taken was left by a run that was
// killed; repair_backups() puts its bytes back and removes it.
#ifndef NATJOIN_OUTPUT_BACKUP_H_
#define NATJOIN_OUTPUT_BACKUP_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace natjoin {

// What a backup's name adds to the name of the file it keeps, before the
// random characters that end the name of each file a run leaves while it
// lives (its temporary file and its backup).
constexpr std::string_view backup_infix = ".natjoin-old-";
constexpr std::size_t name_suffix_length = 6;

// Writes `size` bytes of `data` to `fd` through `write`, again where a
// write is interrupted or short; 0, or the errno of the write that failed
// (EIO for one that wrote nothing). Makes no call a signal handler may not
// make.
int write_all(ssize_t (*write)(int, const void*, std::size_t), int fd, const char* data,
              std::size_t size) noexcept;

// The first line of a backup.
struct backup_record {
  dev_t device = 0;
  ino_t inode = 0;
  off_t from = 0;
  off_t length = 0;
};

std::string backup_header(const backup_record& record);

// How to put a file back: the backup's bytes from `data_at` on go to
// `target` at `from`, then `target` is cut to `length`. Without a backup
// (`backup` is -1) the file is only cut back.
struct restore_plan {
  int target = -1;
  int backup = -1;
  off_t data_at = 0;
  off_t from = 0;
  off_t length = 0;
};

// Carries out `plan` with `buffer` for the bytes on their way, writing
// through `write` and cutting through `truncate`; true when all of it was
// done. Makes no allocation and no call a signal handler may not make.
bool put_back(const restore_plan& plan, char* buffer, std::size_t size,
              ssize_t (*write)(int, const void*, std::size_t),
              int (*truncate)(int, off_t)) noexcept;

// Puts back the old bytes of the file at `path` (a path to the file itself,
// its links followed) from every backup of it that a killed run left, in
// the file's directory and in `temp_directory`, and removes those backups.
// A backup whose writer is alive, or that belongs to another file, is not
// touched; one whose bytes cannot be put back stays. Returns one line for
// standard error for each backup it met, without the "natjoin: ".
// Throws std::bad_alloc when memory runs out.
std::vector<std::string> repair_backups(const std::string& path, const std::string& temp_directory);

// Removes the files named `prefix` and name_suffix_length characters more in `dir` (the
// directory `directory`, as a path for messages) that a killed run left:
// their lock can be taken. Adds a line for each to `said`.
void remove_dead_files(int dir, const std::string& directory, const std::string& prefix,
                       std::vector<std::string>& said, std::string_view what);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_BACKUP_H_
