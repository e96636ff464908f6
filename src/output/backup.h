// The old bytes that writing a file in place destroys, kept on disk until
// the new bytes are complete, so that a failure, a signal or a killed run
// can put them back.
//
// A backup is a file ".NAME.natjoin-old-XXXXXX" beside the output's
// temporary file ".NAME.natjoin-XXXXXX" (in the output's own directory, or
// in the system's temporary directory when that takes no new file). Its
// first line, of backup_header_size bytes, says what it holds,
//
//   natjoin backup 2 DEVICE INODE FROM LENGTH TEMP_FROM TEMP_LENGTH CUT
//   MARKED SUM TOKEN TEMP_NAME
//
// (one line): the bytes after it are the file's old bytes from offset FROM
// to LENGTH, whose checksum is SUM; the copy in place writes the bytes of
// the temporary file TEMP_NAME from TEMP_FROM to TEMP_LENGTH at FROM on,
// then, where CUT is 1, cuts the file at their end. The line is written
// last, so that a backup cut short by a kill has none and the file it was
// for is still untouched. (A query written in place as its own output
// keeps its own bytes: its backup holds no bytes, only the length to cut
// it back to.)
//
// While the copy runs, the file carries the extended attribute backup_mark,
// "BACKUP_PATH TOKEN", so that every run reaching the file, by any of its
// names and under any $TMPDIR, finds the backup; where MARKED is 1, a
// backup found by name alone whose file has no such mark belongs to an
// earlier file, or to a write that completed, and is never applied.
//
// The run that writes a backup holds a lock (flock) on it until the backup
// is removed. A backup whose lock can be taken was left by a run that was
// killed; repair_backups() puts its bytes back, only over what that run
// left, and removes it.
#ifndef NATJOIN_OUTPUT_BACKUP_H_
#define NATJOIN_OUTPUT_BACKUP_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/paths.h"

namespace natjoin {

// The extended attribute of a file being written in place.
constexpr char backup_mark[] = "user.natjoin.backup";

// Whether the file open as `fd` carries the mark.
bool carries_mark(int fd);

// A checksum of bytes given in pieces of any size (not a defence against
// anyone who can write the backup: only its owner can).
class checksum {
 public:
  void add(const char* data, std::size_t size);
  std::uint64_t value() const;

 private:
  void mix(const char* block);

  std::uint64_t lanes_[4] = {0x9E3779B97F4A7C15U, 0xC2B2AE3D27D4EB4FU, 0x165667B19E3779F9U,
                             0x27D4EB2F165667C5U};
  char pending_[32] = {};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

// The first line of a backup.
struct backup_record {
  dev_t device = 0;
  ino_t inode = 0;
  off_t from = 0;
  off_t length = 0;
  off_t temp_from = 0;
  off_t temp_length = 0;
  bool cut = true;
  bool marked = false;
  std::uint64_t sum = 0;
  std::string token;      // token_length characters of [A-Za-z0-9]
  std::string temp_name;  // a bare name, in the backup's directory
};

constexpr std::size_t backup_header_size = 512;
constexpr std::size_t token_length = 16;

// The line, backup_header_size bytes with its line feed.
std::string backup_header(const backup_record& record);

// How to put a file back: the backup's bytes from `data_at` on are the
// old bytes of `target` from `from` to `length`, and `target` was `length`
// bytes long. Without a backup (`backup` is -1) there are no such bytes.
struct restore_plan {
  int target = -1;
  int backup = -1;
  off_t data_at = 0;
  off_t from = 0;
  off_t length = 0;
  off_t offset = -1;  // where `target`'s offset goes back to, or -1
};

// Carries out `plan` over a file that holds new bytes up to some offset and
// old bytes after it: cuts what lies past `length`, adds the old bytes
// missing at the end, then writes the old bytes back a page at a time from
// the last page down, cutting through `truncate`; true when all of it was
// done. Each step leaves the file of that same form, so that a run killed
// while it puts a file back leaves one that the next run puts back.
// `buffer` holds at least one page. Makes no allocation and no call a
// signal handler may not make.
bool put_back(const restore_plan& plan, char* buffer, std::size_t size,
              int (*truncate)(int, off_t)) noexcept;

// What repair_backups() found and did.
struct repair_outcome {
  std::vector<std::string> notes;  // lines for standard error, without "natjoin: "
  // Set when the file may be half-written and cannot be put back: a line
  // that says why and names the file and the backup. The run must neither
  // read nor write the file.
  std::string refusal;
};

// Puts back the old bytes of the file at `path` (a path to the file itself,
// its links followed), open as `file`, from every backup of it that a
// killed run left: the one its mark names, and those found by name in the
// file's directory and in `temp_directory`; and removes them. Only a
// backup and a temporary file that this user's own run could have made are
// trusted (owned by the running user, mode 0600, one link, no symbolic
// link); any other is never applied nor removed, and a note names it. The
// old bytes go back only over what the killed run left (see put_back) and
// only from a backup whose length and checksum hold; a file changed since
// is left as it is and the backup kept under a visible name.
// Requires: the caller holds the lock that in-place writers of the file
// take (flock, exclusive) on a descriptor of it.
// Throws std::bad_alloc when memory runs out.
repair_outcome repair_backups(int file, const std::string& path, const std::string& temp_directory);

// Removes the files named `prefix` and name_suffix_length characters more
// in `dir` (the directory `directory`, as a path for messages) that a
// killed run of this user left: their lock can be taken, and they are
// trusted as above. One that a backup in `dir` still needs is kept. Adds a
// line for each to `said`.
void remove_dead_files(int dir, const std::string& directory, const std::string& prefix,
                       std::vector<std::string>& said, std::string_view what);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_BACKUP_H_
