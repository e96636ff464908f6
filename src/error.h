// The one error type of natjoin and every message it can carry.
//
// Every failure the user can cause ends the run with exactly one line on
// standard output: the message of an `error`. A message names the unit that
// raises it, a colon, a space and what failed; it never carries a position or
// a token, so the same fault always prints the same line.
#ifndef NATJOIN_ERROR_H_
#define NATJOIN_ERROR_H_

#include <exception>

namespace natjoin {

class error : public std::exception {
 public:
  // Requires: `message` is one of the constants below (static storage).
  explicit error(const char* message) noexcept : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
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

}  // namespace natjoin

#endif  // NATJOIN_ERROR_H_
