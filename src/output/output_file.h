// The output file, changed only when the output is complete.
//
// The output is written to a new temporary file, named
// ".NAME.natjoin-XXXXXX", in the directory of the output path (of its final
// target, when the path is a symbolic link, so that the link stays a link).
// commit() puts it in place. Until then, and whenever a step fails, the
// output path is exactly as it was, absent or with its old bytes, and the
// temporary file is removed (on every terminating signal too, see
// signals.h). Nothing is synced to the disk: the promise holds against a
// failed or killed process, not a power cut.
//
// How the complete output is put in place:
//   - replaced: renamed over the output path. The replacement keeps the
//     output's permission bits, owner, group and extended attributes. A new
//     output gets 0666 less the umask, further limited to the bits it is
//     given (the query's).
//   - copied over: where a replacement would change what the path is or
//     who may use it, the complete output is copied into the existing file:
//     a file with more than one hard link (every name must see the new
//     content), one with an ACL, one whose owner or group the process cannot
//     give a new file, one in a directory that takes no new file or lets no
//     file be renamed (read-only, append-only or sticky; the temporary file
//     then goes to the system's temporary directory), and one that a rename
//     refuses (EPERM, EACCES, EBUSY for a bind mount, EXDEV). Before the
//     first old byte is overwritten, the room the copy needs is reserved and
//     the old bytes go to a backup beside the temporary file (backup.h); a
//     failure or a signal during the copy puts them back. Runs that copy
//     over one file take turns: each holds a lock (flock) on it from before
//     its backup to the end. When the output is the query file itself, whose
//     bytes the output begins with, only what follows them is written, and
//     the backup holds only the query's length.
//   - streamed: what is no regular file (/dev/null, a FIFO, a device)
//     holds nothing to lose, and is written directly. A path that names one
//     of the process's own descriptors (/dev/stdout, /dev/fd/N) is written
//     through that descriptor, at its offset and in its mode (appending,
//     say); where it is a regular file, a failure or a signal cuts it back
//     to the length it had.
//
// Each temporary file and backup is locked (flock) while its run lives. One
// whose lock can be taken was left by a run that was killed (SIGKILL):
// repair_file() puts the old bytes of such backups back, only over what the
// killed run left (backup.h), under the lock of the file's writers; open()
// does so too, removes the temporary files of such runs beside the output,
// and notes() says so. Only files that this user's own run could have made
// are trusted, used or removed.
//
// Writes go through plain system calls, with no buffer of their own (callers
// write in large pieces).
#ifndef NATJOIN_OUTPUT_OUTPUT_FILE_H_
#define NATJOIN_OUTPUT_OUTPUT_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "output/backup.h"
#include "output/signals.h"
#include "sys/scoped_fd.h"
#include "sys/source_file.h"

namespace natjoin {

// The system calls the output file makes, so that tests can make each one
// fail in turn. Removing the temporary file is not among them: cleanup must
// not fail.
struct file_calls {
  int (*open)(const char* path, int flags, mode_t mode);
  // Creates `name` in the directory `dir`, exclusively, for reading and
  // writing, closed on exec.
  int (*make_temp)(int dir, const char* name, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  // Renames `from` to `to`, both in the directory `dir`.
  int (*rename)(int dir, const char* from, const char* to);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  // Whether the caller may write the existing output (access(W_OK)).
  int (*may_write)(const char* path);
};

// The real system calls.
const file_calls& system_file_calls();

// Where `output_path` leads to the file at `query_path`: a descriptor of that
// file holding the lock that runs writing it in place take in turn, taken
// before the query is read, so that no run reads another's half-written
// output as its query; -1 otherwise. Waits for the run that holds it.
int lock_for_writing(const char* query_path, const char* output_path);

// Puts back what killed runs left half-written in place in the regular file
// at `path` (links followed; a descriptor's file for the paths of the
// process's own descriptors), under the lock of its in-place writers:
// `locked` holds it already (see lock_for_writing), or is -1 and the lock is
// taken here, exclusive, waiting for a writer in place to finish. With
// `reading`, the file is then held under a shared lock by `reading`, so
// that no write in place begins while it is read. A file that is no
// regular file, or does not exist, is left alone.
// Throws std::bad_alloc when memory runs out.
repair_outcome repair_file(const char* path, int locked = -1, scoped_fd* reading = nullptr);

class output_file {
 public:
  // Requires: `calls` outlives the file.
  explicit output_file(const file_calls& calls = system_file_calls());
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~output_file();

  // Where open() may write the output.
  enum class placement {
    any,             // a temporary file, or directly for what is no regular file
    temporary_only,  // a temporary file, or nowhere
  };

  // Starts writing the output at `path`. `new_permissions` bounds the
  // permission bits of an output that does not exist yet; `query` is the
  // file the query was read from.
  // Returns 0, or the errno of the step that failed. With
  // placement::temporary_only, an output that would be written directly is
  // left as it is, not opened, and the result is ENOTSUP.
  // Throws std::bad_alloc when memory runs out.
  int open(const char* path, mode_t new_permissions, placement where = placement::any,
           const source_file& query = {});

  // Writes go to the file; a failed write sets the stream's badbit.
  // The stream has no buffer: write with write(), in large pieces.
  std::ostream& stream() { return stream_; }

  // Closes the file and puts it in place. Returns 0, or the errno of the
  // first step that failed (a write included). On success the terminating
  // signals stay blocked to the end of the process: the run has succeeded.
  // Requires: open() returned 0.
  int commit();

  // Closes and removes the temporary file, if any.
  void discard();

  // What open() found of dead runs and did about it, one line each for
  // standard error (without "natjoin: ").
  const std::vector<std::string>& notes() const { return notes_; }
  // After a commit() whose copy over the output failed and whose old bytes
  // could not be put back: where the complete output and the old bytes are,
  // and that the output is damaged. After an open() or a commit() that
  // failed with ENOTRECOVERABLE: why a backup that a killed run left of the
  // output cannot put it back. Empty otherwise.
  const std::string& damage() const { return damage_; }

 private:
  enum class method { stream, replace, copy_over };

  class fd_buf : public std::streambuf {
   public:
    explicit fd_buf(const file_calls& calls) : calls(calls) {}
    const file_calls& calls;
    int fd = -1;
    int error = 0;  // the errno of the first failed write
    std::atomic<off_t> written{0};

   protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override;
  };

  // A file of this run's in `dir_`, locked for as long as it is named.
  struct own_file {
    std::string name;  // empty when there is none
    int fd = -1;       // holds the lock
  };

  int open_stream(const char* path);
  int open_descriptor(int fd);
  int open_temp(const std::string& directory);
  int create_locked(const std::string& prefix, own_file& file, int& write_fd,
                    const char*& armed_name) const;
  void remove_leftovers();
  bool copy_attributes();
  int finish_temp();
  int rename_temp();
  int copy_over();
  int lock_target(int target);
  int reserve(int target, off_t from, off_t length) const;
  int write_backup(int source, int target, const struct stat& now, off_t from, off_t temp_from,
                   off_t temp_length, bool cut);
  int repair_under_lock(int locked);
  void restore_or_keep();
  int copy_bytes(int from, off_t at, off_t end, int to, checksum* sum = nullptr) const;
  void unmark();
  void remove(own_file& file);
  void close_dir();

  const file_calls& calls_;
  method method_ = method::stream;
  std::string target_;      // the output's final target
  bool replacing_ = false;  // whether target_ exists
  struct stat old_ {};      // target_ before the run, when it exists
  bool is_query_ = false;   // whether target_ is the query file
  std::size_t query_length_ = 0;
  int query_lock_ = -1;
  mode_t new_permissions_ = 0;
  bool cut_back_ = false;  // a descriptor's regular file: cut back on failure
  // A descriptor's regular file written in place, from its offset.
  scoped_fd descriptor_;
  off_t descriptor_at_ = -1;
  bool append_only_ = false;  // whether the output's directory is

  // The directory of the temporary file and of the backup, as a descriptor
  // and as a path for messages ("" for the working directory).
  int dir_ = -1;
  std::string dir_path_;
  std::string absolute_dir_;  // dir_path_ from the root, for the mark
  own_file temp_;
  own_file backup_;
  std::string kept_name_;
  std::string kept_backup_name_;
  std::string damaged_note_;
  std::string mixed_note_;
  std::string backup_note_;
  armed_file armed_;

  std::vector<std::string> notes_;
  std::string damage_;
  fd_buf buf_;
  std::ostream stream_{&buf_};
};

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_OUTPUT_FILE_H_
