/*
 * Holds the column operations that are not inline: the accesses of the wrong kind, which throw
 * before touching anything, and the appends and views that may have to keep a text aside.
 */
#include "model/values.h"

#include <charconv>

#include "sys/error.h"

namespace natjoin {

std::string_view ints::string_at(std::size_t /*row*/) const { throw error(msg::ints_type_error); }

void ints::push_string(std::string_view /*value*/) { throw error(msg::ints_type_error); }

std::string strings::type_name() const {
  char digits[16];
  // A 32-bit number takes at most 11 characters with its sign, so 16 are enough and to_chars
  // cannot fail.
  const auto end = std::to_chars(digits, digits + sizeof digits, width).ptr;
  std::string name = "char(";
  name.append(digits, end);
  name += ')';
  return name;
}

std::int32_t strings::int_at(std::size_t /*row*/) const { throw error(msg::chars_type_error); }

void strings::push_string(std::string_view value) {
  // The copy is made first because the entry kept aside views it, not the caller's text.
  const std::string& copy = owned_.emplace_front(value);
  try {
    spill(copy);
  } catch (...) {
    owned_.pop_front();  // a failed push leaves the column as it was
    throw;
  }
}

void strings::set_view(std::size_t row, std::string_view value) {
  if (!try_set_view(row, value)) refs_[row] = keep_aside(value);
}

void strings::spill(std::string_view value) {
  const std::uint64_t ref = keep_aside(value);
  try {
    refs_.push_back(ref);
  } catch (...) {
    // keep_aside has just added the last entry and no reference points to it, so dropping it
    // restores the column.
    spilled_.pop_back();
    throw;
  }
}

void strings::push_int(std::int32_t /*value*/) { throw error(msg::chars_type_error); }

}  // namespace natjoin
