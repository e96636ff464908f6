// The one error type of natjoin and every message it can carry.
//
// Every failure the user can cause ends the run with exactly one line on
// standard output: the message of an `error`. A message names the unit that
// raises it, a colon, a space and what failed; it never carries a position or
// a token, so the same fault always prints the same line.
//
// What a person needs to mend the input travels beside it, for standard
// error: the place in the query text where the fault was found and what was
// expected and found there, plus notes that point at other places.
#ifndef NATJOIN_SYS_ERROR_H_
#define NATJOIN_SYS_ERROR_H_

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace natjoin {

// A remark about a place in the query text (null: no place). As a note
// under an error or a warning, it shows its line and a caret under `at`
// only with `quote_line`; else LINE alone.
struct note {
  const char* at = nullptr;
  std::string text;
  bool quote_line = false;
};

class error : public std::exception {
 public:
  // Requires: `message` is one of the constants below (static storage).
  explicit error(const char* message) noexcept : message_(message) {}
  // With the explanation for standard error: `detail` is about the byte
  // `at` of the query text (null: about no place).
  error(const char* message, const char* at, std::string detail, std::vector<note> notes = {})
      : message_(message), where_{at, std::move(detail)}, notes_(std::move(notes)) {}

  const char* what() const noexcept override { return message_; }
  // The explanation; an empty text when there is none.
  const note& where() const { return where_; }
  const std::vector<note>& notes() const { return notes_; }

 private:
  const char* message_;
  note where_;
  std::vector<note> notes_;
};

namespace msg {
inline constexpr char failed_expect[] = "scanner: failed expect";
inline constexpr char failed_assert[] = "scanner: failed assert";
inline constexpr char number_out_of_range[] = "scanner: number out of range";
inline constexpr char syntax_error[] = "read_table: syntax error";
inline constexpr char too_many_values[] = "read_table: too many values";
inline constexpr char too_few_values[] = "read_table: too few values";
inline constexpr char duplicate_column[] = "read_table: duplicate column name";
inline constexpr char ints_type_error[] = "ints: Type error";
inline constexpr char chars_type_error[] = "chars: Type error";
inline constexpr char cannot_write[] = "driver: cannot write output file";
inline constexpr char out_of_memory[] = "driver: out of memory";
}  // namespace msg

// Memory refused by the run's budget or row limit (see memory_budget.h):
// a std::bad_alloc that says what was being built and how large it was.
// Formatted into a buffer of its own, so that saying so takes no memory.
class too_large : public std::bad_alloc {
 public:
  // `what`: a printf format and its arguments.
  template <class... Args>
  explicit too_large(const char* format, Args... args) noexcept {
    std::snprintf(text_, sizeof text_, format, args...);
  }
  const char* what() const noexcept override { return text_; }

 private:
  char text_[256];
};

}  // namespace natjoin

#endif  // NATJOIN_SYS_ERROR_H_
