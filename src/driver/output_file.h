// The output file, replaced only when it is complete.
//
// The output is written to a new temporary file in the directory of the
// output path (of its final target, when the path is a symbolic link, so
// that the link stays a link), named ".NAME.natjoin-XXXXXX". commit() closes
// it and renames it over the output path; until then, and whenever a step
// fails, the output path is exactly as it was, absent or with its old bytes,
// and the temporary file is removed (on SIGINT, SIGTERM and SIGHUP too, see
// signals.h). Nothing is synced to the disk: the promise holds against a
// failed or killed process, not a power cut.
//
// The replacement keeps what the output was: its permission bits, and its
// owner and group where the process may set them. A new output is created
// with at most the permission bits it is given (the query's), further limited
// by the umask. Where a rename would change what the path is, the file is
// written in place instead, truncated when opened:
//   - it is not a regular file (/dev/null, /dev/stdout, a FIFO, a device);
//   - it has more than one hard link (every name must see the new content);
//   - its directory cannot take a new file, or could not rename over it (a
//     sticky directory and a file of another owner).
//
// Writes go through plain system calls, with no buffer of their own (callers
// write in large pieces) and no allocation once the file is open.
#ifndef NATJOIN_DRIVER_OUTPUT_FILE_H_
#define NATJOIN_DRIVER_OUTPUT_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <ostream>
#include <streambuf>
#include <string>

namespace natjoin {

// The system calls the output file makes, so that tests can make each one
// fail in turn. Removing the temporary file is not among them: cleanup must
// not fail.
struct file_calls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*make_temp)(char* pattern);  // mkostemp with O_CLOEXEC
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The real system calls.
const file_calls& system_file_calls();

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
    any,          // beside it where it can be replaced, else in place
    beside_only,  // beside it, or nowhere
  };

  // Starts writing the output at `path`. `new_permissions` bounds the
  // permission bits of an output that does not exist yet.
  // Returns 0, or the errno of the step that failed. With
  // placement::beside_only, an output that would be written in place is
  // left as it is, not opened, and the result is ENOTSUP.
  // Throws std::bad_alloc when memory runs out.
  int open(const char* path, mode_t new_permissions, placement where = placement::any);

  // Writes go to the file; a failed write sets the stream's badbit.
  // The stream has no buffer: write with write(), in large pieces.
  std::ostream& stream() { return stream_; }

  // Closes the file and puts it in place. Returns 0, or the errno of the
  // first step that failed (a write included).
  // Requires: open() returned 0.
  int commit();

 private:
  class fd_buf : public std::streambuf {
   public:
    explicit fd_buf(const file_calls& calls) : calls(calls) {}
    const file_calls& calls;
    int fd = -1;
    int error = 0;  // the errno of the first failed write

   protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override;
  };

  int open_in_place(const char* path, mode_t permissions);
  int open_temp();
  int finish_temp() const;
  void remove_temp();

  const file_calls& calls_;
  std::string target_;      // the path the temporary file replaces
  std::string temp_;        // the temporary file; empty when writing in place
  bool replacing_ = false;  // whether target_ exists
  struct stat old_ {};      // target_ before the run, when it exists
  mode_t new_permissions_ = 0;
  fd_buf buf_;
  std::ostream stream_{&buf_};
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_OUTPUT_FILE_H_
