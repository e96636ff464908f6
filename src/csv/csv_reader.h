// Records of a CSV file, as RFC 4180, spreadsheets and the programs that
// write data sets take them: fields separated by a delimiter (a comma
// unless told otherwise), records ended by a line feed, a carriage return
// and a line feed, a carriage return alone, or "\r\r\n" (a CR LF file that
// went once more through a CR LF conversion); a field in double quotes may
// hold delimiters, line breaks and doubled quotes ("" for one). A UTF-8
// byte-order mark at the start is skipped. Leniencies of spreadsheets: a
// quote inside an unquoted field is an ordinary character, and what follows
// a closing quote before the delimiter belongs to the field.
//
// The file is read by offset (pread) in blocks of a fixed size, a record at
// a time, so that readers on several threads share one descriptor: memory
// follows the longest record, never the file.
#ifndef NATJOIN_CSV_CSV_READER_H_
#define NATJOIN_CSV_CSV_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"

namespace natjoin {

// A field of a record: its text, where it starts (line and byte column,
// from 1), and what bytes its text holds, found as it is read.
//
// The text views the reader's block where the field's bytes stand there
// together, as most do; a field with a doubled quote, or one the block's
// end cuts, is copied into `owned`. The text is valid until the next call
// of next().
struct csv_field {
  static constexpr std::uint8_t non_digit = 1;  // a byte other than 0-9
  static constexpr std::uint8_t unheld = 2;     // a space, comma, parenthesis or line break
  static constexpr std::uint8_t non_ascii = 4;  // a byte from 0x80 up
  static constexpr std::uint8_t unclosed = 8;   // opened by a quote the file never closes
  static constexpr std::uint8_t quoted = 16;    // in double quotes

  std::string_view text;
  std::size_t line = 0;
  std::size_t column = 0;
  std::uint8_t flags = 0;
  bool viewing = true;  // `text` views the block, not `owned`
  std::string owned;
};

class csv_reader {
 public:
  // A reader of the file open on `fd` with fields separated by
  // `delimiter` (any byte but a quote or a line break). It reads nothing
  // until restart().
  // Requires: `fd` stays open while the reader reads.
  csv_reader(int fd, char delimiter);
  csv_reader(const csv_reader&) = delete;
  csv_reader& operator=(const csv_reader&) = delete;

  // Reads the file open on `fd`, with fields separated by `delimiter`, from
  // the next restart() on: the buffer serves another file.
  void use(int fd, char delimiter);

  // Reads from the byte `from` on, as a new reader would (a byte-order
  // mark is skipped at the file's start), keeping the reader's buffer.
  // The reads take the `expected` bytes in blocks of 1 MiB at most, then
  // 64 KiB at a time: a reader of a part of a file reads little past it.
  void restart(std::uint64_t from,
               std::uint64_t expected = std::numeric_limits<std::uint64_t>::max());

  // Passes `count` lines as they stand, quotes or not; false where the
  // file ends first.
  bool skip_lines(std::size_t count);
  // The bytes of the next line as it stands, without its line end, up to
  // `most` of them; passes the line.
  std::string read_line(std::size_t most);

  // Reads the next record into `fields` (resized to its field count) and
  // returns true, or returns false at the end of the file. A last line
  // without a line end is a record; an empty line is a record of one
  // empty field.
  bool next(std::vector<csv_field>& fields);

  // The line the next record starts on.
  std::size_t line() const { return line_; }
  // Where the next record starts: its bytes from where the reader started.
  std::uint64_t offset() const { return read_before_ + at_; }
  // Whether reading failed (errno tells why); the end is then taken early.
  bool failed() const { return failed_; }

 private:
  // The next byte, or -1 at the end of the file.
  int get() {
    if (at_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  // The byte `ahead` bytes past the next one (0 or 1), or -1.
  int peek(std::size_t ahead = 0) {
    while (end_ - at_ <= ahead) {
      if (!fill()) return -1;
    }
    return static_cast<unsigned char>(buffer_[at_ + ahead]);
  }
  // Passes a byte-order mark at the file's start, once.
  void begin();
  // Passes the line end that the carriage return just read begins: a line
  // feed after it, or a carriage return and a line feed.
  void pass_line_end_after_cr();
  // Reads the next record where it stands whole in the block and holds no
  // quote and no carriage return but in a CR LF at its end, as most do, in
  // one loop over its bytes; false, with nothing read, for any other,
  // which the general path takes.
  bool next_plain(std::vector<csv_field>& fields);
  // Reads more bytes behind those not yet read, which move to the block's
  // front; false at the end of the file. The fields of the record under
  // way that view the block are copied first.
  bool fill();
  // Appends the `n` bytes at `from`, in the block, to `field`'s text: a
  // longer view where they follow it, else a copy.
  static void extend(csv_field& field, const char* from, std::size_t n);
  // Appends `c` to `field`'s text as a copy.
  static void append_copy(csv_field& field, char c);
  // Makes `field`'s text a copy of its own.
  static void own(csv_field& field);
  // Appends to `field` the bytes up to the first whose kind is `stop`,
  // which it passes and returns; -1 at the end of the file.
  int append_span(csv_field& field, std::uint8_t stop);
  // The rest of a quoted field, up to its closing quote.
  void read_quoted(csv_field& field);

  int fd_ = -1;
  char delimiter_ = 0;
  std::array<std::uint8_t, 256> kinds_{};     // what each byte is to the reader
  std::vector<csv_field>* record_ = nullptr;  // the record under way
  std::size_t fields_ = 0;                    // its fields so far
  std::unique_ptr<char[]> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::uint64_t from_ = 0;         // where the reader started
  std::uint64_t read_before_ = 0;  // the bytes before the block, from `from_`
  std::uint64_t expected_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  bool started_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace natjoin

#endif  // NATJOIN_CSV_CSV_READER_H_
