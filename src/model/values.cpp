/*
 * Fills and appends to columns of 32-bit integers or of texts, throwing a type error for access of
 * the other kind. An integer column filled to one row holds it in place and moves it to an array
 * on the next append. A text column packs an offset and a length into one reference, narrow or
 * wide as start_fill chooses, and keeps aside the texts a reference cannot cover.
 */
#include "model/values.h"

#include <algorithm>
#include <bit>
#include <charconv>

#include "sys/error.h"

namespace natjoin {

std::string_view ints::string_at(std::size_t /*row*/) const { throw error(msg::ints_type_error); }

void ints::push_string(std::string_view /*value*/) { throw error(msg::ints_type_error); }

void ints::push_int(std::int32_t value) {
  if (!many_) many_ = std::make_unique<big_vector<std::int32_t>>();
  if (in_place_) {
    // Room for both values comes first, so a failed allocation leaves the old one in place.
    many_->reserve(2);
    many_->push_back(one_);
    in_place_ = false;
  }
  many_->push_back(value);
}

std::int32_t* ints::start_fill(std::size_t rows) {
  in_place_ = rows == 1;
  if (in_place_) return &one_;
  if (!many_) many_ = std::make_unique<big_vector<std::int32_t>>();
  many_->resize(rows);  // leaves them unwritten
  return many_->data();
}

void ints::end_fill(std::size_t rows) {
  if (in_place_) {
    // One row begun but none kept clears the flag, and the column is empty.
    in_place_ = rows == 1;
  } else if (many_) {
    many_->resize(rows);
  }
}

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
  std::forward_list<std::string>& owned = kept().owned;
  // List nodes never move, so views of this copy survive later pushes.
  const std::string& copy = owned.emplace_front(value);
  try {
    spill(copy);
  } catch (...) {
    owned.pop_front();  // a failed push leaves the column as it was
    throw;
  }
}

void strings::start_fill(std::size_t rows, const char* first, const char* last, int length_bits) {
  base_ = first;
  // The offsets of the texts, and the indexes of those kept aside (fewer
  // than the rows), must fit beside the lengths.
  const auto extent = std::max<std::size_t>(static_cast<std::size_t>(last - first), rows);
  const int narrow_length_bits = std::max(length_bits, 1);
  // Seven rows over 6 bytes with 2 length bits need 3 + 2 bits, so narrow references do.
  if (std::bit_width(extent) + narrow_length_bits <= 32) {
    use_references(true, narrow_length_bits);
    narrow_refs_.resize(rows);
  } else {
    use_references(false, wide_length_bits);
    refs_.resize(rows);
  }
}

void strings::use_references(bool narrow, int length_bits) {
  narrow_ = narrow;
  length_bits_ = static_cast<std::uint16_t>(length_bits);
  offset_bits_ = static_cast<std::uint16_t>((narrow ? 32 : 64) - length_bits);
  // A length of all ones marks a text kept aside: with 2 bits, 3 is the mark and real lengths stop
  // at 2.
  length_mask_ = (std::uint64_t{1} << length_bits) - 1;
}

void strings::set_view(std::size_t row, std::string_view value) {
  if (!try_set_view(row, value)) store_ref(row, keep_aside(value));
}

void strings::widen() {
  refs_.resize(narrow_refs_.size());
  for (std::size_t row = 0; row < narrow_refs_.size(); ++row) {
    const std::uint64_t ref = narrow_refs_[row];
    const std::uint64_t length = ref & length_mask_;
    const std::uint64_t wide_mask = (std::uint64_t{1} << wide_length_bits) - 1;
    // The mark must become the wide mark, or a narrow 3 would read as a text of 3 bytes.
    refs_[row] =
        (ref >> length_bits_) << wide_length_bits | (length == length_mask_ ? wide_mask : length);
  }
  narrow_refs_ = {};
  // Switched last, because the loop decodes with the narrow shift and mask.
  use_references(false, wide_length_bits);
}

void strings::spill(std::string_view value) {
  // A copy lies anywhere in memory, where only a wide reference reaches.
  if (narrow_) widen();
  const std::uint64_t ref = keep_aside(value);
  try {
    refs_.push_back(ref);
  } catch (...) {
    // Takes back the entry keep_aside has just added, since no reference points to it.
    aside_->spilled.pop_back();
    throw;
  }
}

void strings::push_int(std::int32_t /*value*/) { throw error(msg::chars_type_error); }

}  // namespace natjoin
