// Typed columns: the values of one attribute of a table, one per row.
//
// `values` is the abstract column; `ints` holds 32-bit signed integers
// (type "int") and `strings` holds texts under a declared width N (type
// "char(N)", never enforced). An access of the wrong kind throws
// "ints: Type error" on an `ints` column and "chars: Type error" on a
// `strings` column, and leaves the column as it was. Values are appended one
// by one, or a column is sized at once and each of its rows set once
// (start_fill, end_fill).
//
// One read path: the join and the writer read values through a column_view
// (column_view.h), which knows the column's kind and reads without a virtual call
// or a type check; string_at and int_at are the column's own checked access.
#ifndef NATJOIN_MODEL_VALUES_H_
#define NATJOIN_MODEL_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/big_allocator.h"

namespace natjoin {

class values {
 public:
  virtual ~values() = default;
  values(const values&) = delete;
  values& operator=(const values&) = delete;

  virtual std::size_t row_count() const = 0;
  virtual std::string type_name() const = 0;
  // Requires (both): row < row_count().
  virtual std::string_view string_at(std::size_t row) const = 0;
  virtual std::int32_t int_at(std::size_t row) const = 0;
  // Appends a copy of `value`.
  virtual void push_string(std::string_view value) = 0;
  virtual void push_int(std::int32_t value) = 0;

  const std::uint8_t is_string;  // 0 in `ints`, 1 in `strings`; read directly

 protected:
  explicit values(std::uint8_t string_flag) : is_string(string_flag) {}
};

class ints final : public values {
 public:
  ints() : values(0) {}

  std::size_t row_count() const override { return in_place_ ? 1 : many_ ? many_->size() : 0; }
  std::string type_name() const override { return "int"; }
  std::string_view string_at(std::size_t row) const override;
  std::int32_t int_at(std::size_t row) const override { return values_data()[row]; }
  void push_string(std::string_view value) override;
  void push_int(std::int32_t value) override;

  // The values in row order.
  const std::int32_t* values_data() const {
    return in_place_ ? &one_ : many_ ? many_->data() : nullptr;
  }
  // Makes the column `rows` values long, to be set through the pointer
  // returned, which stays valid until the column changes again.
  // Requires: the column is empty.
  std::int32_t* start_fill(std::size_t rows);
  // Drops the rows from `rows` on, which were never set.
  void end_fill(std::size_t rows);

 private:
  // A column of one row holds its value in place, where a block of its own
  // would take 32 bytes for its 4, and a longer column's values are held
  // apart: a header may declare a million columns of a single row, each 24
  // bytes so. The flag and the value fit in the base's padding.
  bool in_place_ = false;
  std::int32_t one_ = 0;
  std::unique_ptr<big_vector<std::int32_t>> many_;  // in row order, unless in_place_
};

class strings final : public values {
 public:
  explicit strings(std::int32_t width) : values(1), width(width) {}

  std::size_t row_count() const override { return narrow_ ? narrow_refs_.size() : refs_.size(); }
  std::string type_name() const override;
  std::string_view string_at(std::size_t row) const override { return text(row); }
  std::int32_t int_at(std::size_t row) const override;
  void push_string(std::string_view value) override;
  void push_int(std::int32_t value) override;

  // Filling by row, for a reader that knows the column's length ahead and
  // sets its rows in any order, from more than one thread at once:
  // start_fill makes the column `rows` values long, each to be set once, to
  // texts in [first, last) of fewer than 2^length_bits bytes, it is told (a
  // text that is not is kept aside, as a copy would be). Requires: the
  // column is empty.
  void start_fill(std::size_t rows, const char* first, const char* last, int length_bits);
  // Sets `row` to view `value` when a reference can hold it (see refs_),
  // and returns whether it did. Threads may set rows of their own at once.
  bool try_set_view(std::size_t row, std::string_view value) {
    std::uint64_t ref;
    if (!view_ref(value, ref)) return false;
    store_ref(row, ref);
    return true;
  }
  // Sets `row` to view `value`, whatever it is. Those a reference cannot
  // hold are kept aside: one thread at a time may set those.
  void set_view(std::size_t row, std::string_view value);
  // Drops the rows from `rows` on, which were never set.
  void end_fill(std::size_t rows) {
    if (narrow_) {
      narrow_refs_.resize(rows);
    } else {
      refs_.resize(rows);
    }
  }

  // string_at without a virtual call. Requires: row < row_count().
  std::string_view text(std::size_t row) const {
    const std::uint64_t ref = ref_of(row);
    const auto length = static_cast<std::size_t>(ref & length_mask_);
    if (length != length_mask_) return {base_ + (ref >> length_bits_), length};
    return aside_->spilled[ref >> length_bits_];
  }

  // Asks for the reference of `row` to be fetched into the cache, or (once
  // the reference is at hand) its text.
  // Always inlined, as column_view::prefetch (column_view.h) explains.
  [[gnu::always_inline]] void prefetch_ref(std::size_t row) const {
    if (narrow_) {
      __builtin_prefetch(&narrow_refs_[row]);
    } else {
      __builtin_prefetch(&refs_[row]);
    }
  }
  [[gnu::always_inline]] void prefetch_text(std::size_t row) const {
    const std::uint64_t ref = ref_of(row);
    if ((ref & length_mask_) != length_mask_) __builtin_prefetch(base_ + (ref >> length_bits_));
  }

  const std::int32_t width;  // the N of char(N): printed, never compared

 private:
  // A value is a reference of 8 bytes, not the 16 of a string_view: the
  // texts of a column are views into one text (the query file) at ascending
  // offsets, so each is an offset from the first and a length, 40 and 24
  // bits. Where a column's texts lie close enough and are short enough,
  // both fit in 4 bytes (narrow_refs_): a column of short texts would
  // otherwise take twice the bytes of its text in references. A text that
  // does not fit, lies before the first or was copied is kept whole aside
  // (`kept`), and its reference holds its index there and the length
  // field's largest value.
  std::uint64_t ref_of(std::size_t row) const { return narrow_ ? narrow_refs_[row] : refs_[row]; }
  void store_ref(std::size_t row, std::uint64_t ref) {
    if (narrow_) {
      narrow_refs_[row] = static_cast<std::uint32_t>(ref);
    } else {
      refs_[row] = ref;
    }
  }
  // References of 4 bytes (`narrow`) or 8, with `length_bits` for the
  // length; the mask and the offsets' bits follow from them.
  void use_references(bool narrow, int length_bits);

  // Sets `ref` to the reference that views `value` and returns true, or
  // returns false when none can: the text lies before base_, too far after
  // it or is too long.
  bool view_ref(std::string_view value, std::uint64_t& ref) const {
    if (value.empty()) {
      ref = 0;
      return true;
    }
    const std::uint64_t offset =
        reinterpret_cast<std::uintptr_t>(value.data()) - reinterpret_cast<std::uintptr_t>(base_);
    if ((offset >> offset_bits_) != 0 || value.size() >= length_mask_) return false;
    ref = offset << length_bits_ | value.size();
    return true;
  }
  // Keeps `value` whole aside; returns the reference to it.
  std::uint64_t keep_aside(std::string_view value) {
    std::vector<std::string_view>& spilled = kept().spilled;
    spilled.push_back(value);
    return (spilled.size() - 1) << length_bits_ | length_mask_;
  }
  void spill(std::string_view value);
  // Makes the references wide.
  void widen();

  static constexpr int wide_length_bits = 24;

  // The texts kept whole, and the copies made by push_string (newest
  // first: a list never moves its elements, so views into them stay valid
  // as it grows). Held apart, and made at the first: most columns have
  // none, and a header may declare a million columns.
  struct aside {
    std::vector<std::string_view> spilled;
    std::forward_list<std::string> owned;
  };
  aside& kept() {
    if (!aside_) aside_ = std::make_unique<aside>();
    return *aside_;
  }

  const char* base_ = nullptr;  // where the texts viewed begin
  bool narrow_ = false;         // the references are narrow_refs_
  // 16 bits, not 8: a char type may alias the references a fill stores,
  // and would be read again after each.
  std::uint16_t length_bits_ = wide_length_bits;
  std::uint16_t offset_bits_ = 64 - wide_length_bits;  // fewer than 64
  std::uint64_t length_mask_ = (std::uint64_t{1} << wide_length_bits) - 1;
  big_vector<std::uint64_t> refs_;
  big_vector<std::uint32_t> narrow_refs_;
  std::unique_ptr<aside> aside_;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_VALUES_H_
