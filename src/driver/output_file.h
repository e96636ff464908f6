// An output stream on a file, written with plain system calls: no buffer of
// its own (callers write in large pieces) and no allocation once open, and
// every failure of open, write or close is reported.
#ifndef NATJOIN_DRIVER_OUTPUT_FILE_H_
#define NATJOIN_DRIVER_OUTPUT_FILE_H_

#include <ostream>
#include <streambuf>

namespace natjoin {

class output_file {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  // Creates the file at `path`, or truncates it. False if it cannot.
  bool open(const char* path);
  // Closes the file; false if it was not open or anything written failed.
  // Requires: open() was called.
  bool close();

  // Writes go to the file; a failed write sets the stream's badbit.
  // The stream has no buffer: write with write(), in large pieces.
  std::ostream& stream() { return stream_; }

 private:
  class fd_buf : public std::streambuf {
   public:
    int fd = -1;

   protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override;
  };

  fd_buf buf_;
  std::ostream stream_{&buf_};
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_OUTPUT_FILE_H_
