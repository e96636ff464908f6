#include "model/values.h"

#include <charconv>

#include "error.h"

namespace natjoin {

std::string_view ints::string_at(std::size_t /*row*/) const { throw error(msg::ints_type_error); }

void ints::push_string(std::string_view /*value*/) { throw error(msg::ints_type_error); }

void ints::push_view(std::string_view /*value*/) { throw error(msg::ints_type_error); }

std::string strings::type_name() const {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, width).ptr;
  std::string name = "char(";
  name.append(digits, end);
  name += ')';
  return name;
}

std::int32_t strings::int_at(std::size_t /*row*/) const { throw error(msg::chars_type_error); }

void strings::push_string(std::string_view value) {
  const std::string& copy = owned_.emplace_front(value);
  try {
    spill(copy);
  } catch (...) {
    owned_.pop_front();  // a failed push leaves the column as it was
    throw;
  }
}

void strings::push_view(std::string_view value) {
  if (value.empty()) {
    refs_.push_back(0);
    return;
  }
  if (base_ == nullptr) base_ = value.data();
  const auto at = reinterpret_cast<std::uintptr_t>(value.data());
  const auto base = reinterpret_cast<std::uintptr_t>(base_);
  if (at >= base && at - base < offset_limit && value.size() < length_mask) {
    refs_.push_back(static_cast<std::uint64_t>(at - base) << length_bits | value.size());
  } else {
    spill(value);
  }
}

void strings::set_view(std::size_t row, std::string_view value) {
  if (try_set_view(row, value)) return;
  spilled_.push_back(value);
  refs_[row] = (spilled_.size() - 1) << length_bits | length_mask;
}

void strings::spill(std::string_view value) {
  spilled_.push_back(value);
  try {
    refs_.push_back((spilled_.size() - 1) << length_bits | length_mask);
  } catch (...) {
    spilled_.pop_back();
    throw;
  }
}

void strings::push_int(std::int32_t /*value*/) { throw error(msg::chars_type_error); }

}  // namespace natjoin
