// Records of a CSV file, as RFC 4180 and spreadsheets write them: fields
// separated by commas, records by a line feed or a carriage return and a
// line feed; a field in double quotes may hold commas, line breaks and
// doubled quotes ("" for one). A UTF-8 byte-order mark at the start is
// skipped. Leniencies of spreadsheets: a quote inside an unquoted field is
// an ordinary character, and what follows a closing quote before the comma
// belongs to the field.
//
// The file is read in blocks of a fixed size, a record at a time: memory
// follows the longest record, never the file.
#ifndef NATJOIN_CSV_CSV_READER_H_
#define NATJOIN_CSV_CSV_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace natjoin {

// The bytes a text of a query file cannot hold: a space, a comma, the
// parentheses and the line breaks, each of which ends a word there.
inline constexpr std::string_view unheld_bytes = " ,()\n\r";

// A field of a record: its text, where it starts (line and byte column,
// from 1), whether it held a line break inside its quotes, and what bytes
// its text holds, found as it is read.
//
// The text views the reader's block where the field's bytes stand there
// together, as most do; a field with a doubled quote, or one the block's
// end cuts, is copied into `owned`. The text is valid until the next call
// of next().
struct csv_field {
  static constexpr std::uint8_t non_digit = 1;  // a byte other than 0-9
  static constexpr std::uint8_t unheld = 2;     // a space, comma, parenthesis or line break

  std::string_view text;
  std::size_t line = 0;
  std::size_t column = 0;
  bool line_break = false;
  std::uint8_t flags = 0;
  bool viewing = true;  // `text` views the block, not `owned`
  std::string owned;
};

class csv_reader {
 public:
  // Reads `file` from where it stands, at the file's start when
  // `at_start` (where a byte-order mark is skipped). The reads take the
  // `expected` bytes in blocks of 1 MiB at most, then 64 KiB at a time: a
  // reader of a part of a file reads little past it.
  // Requires: `file` outlives the reader.
  explicit csv_reader(std::FILE* file, bool at_start = true,
                      std::uint64_t expected = std::numeric_limits<std::uint64_t>::max());
  csv_reader(const csv_reader&) = delete;
  csv_reader& operator=(const csv_reader&) = delete;

  // Reads the next record into `fields` (resized to its field count) and
  // returns true, or returns false at the end of the file. A last line
  // without a line feed is a record; an empty line is a record of one
  // empty field.
  bool next(std::vector<csv_field>& fields);

  // Starts again where `file` now stands, as a new reader would, but
  // keeping the reader's buffer.
  void restart(bool at_start, std::uint64_t expected);

  // The line the next record starts on.
  std::size_t line() const { return line_; }
  // Where the next record starts: its bytes from where the reader started.
  std::uint64_t offset() const { return read_before_ + at_; }
  // Whether reading failed (errno tells why); the end is then taken early.
  bool failed() const { return failed_; }

 private:
  // The next byte, or EOF.
  int get() {
    if (at_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  int peek() {
    if (at_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[at_]);
  }
  // Reads the next record where it stands whole in the block and holds no
  // quote and no carriage return, as most do, in one loop over its bytes;
  // false, with nothing read, for any other, which the general path takes.
  bool next_plain(std::vector<csv_field>& fields);
  // Reads the next block. The fields of the record under way that view the
  // block are copied first.
  bool fill();
  // Appends the `n` bytes at `from`, in the block, to `field`'s text: a
  // longer view where they follow it, else a copy.
  static void extend(csv_field& field, const char* from, std::size_t n);
  // Appends `c` to `field`'s text: a longer view where `at`, the byte's
  // place in the block, follows it, else a copy (`at` null: no place).
  static void append_char(csv_field& field, char c, const char* at);
  // Makes `field`'s text a copy of its own.
  static void own(csv_field& field);
  // Appends to `field` the bytes up to the first whose kind is `stop`,
  // which it passes and returns; EOF at the end of the file.
  int append_span(csv_field& field, std::uint8_t stop);
  // The rest of a quoted field, up to its closing quote.
  void read_quoted(csv_field& field);

  std::FILE* file_;
  std::vector<csv_field>* record_ = nullptr;  // the record under way
  std::size_t fields_ = 0;                    // its fields so far
  std::unique_ptr<char[]> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::uint64_t read_before_ = 0;  // the bytes of the blocks before this one
  std::uint64_t expected_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace natjoin

#endif  // NATJOIN_CSV_CSV_READER_H_
