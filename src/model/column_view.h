// A column of a table: a loaded column and, for a joined table, the map of
// the rows it shows; and the view that reads it without virtual calls.
#ifndef NATJOIN_MODEL_COLUMN_VIEW_H_
#define NATJOIN_MODEL_COLUMN_VIEW_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/row_map.h"
#include "model/values.h"

namespace natjoin {

// Plain pointers: the table keeps what they point to (table::keep), for a
// header may declare a million columns, and a pair of owning pointers for
// each would take 32 bytes where these take 16.
struct column_slot {
  const values* source;  // the loaded column
  const row_path* rows;  // null: row r shows source row r
};

// Read access to one column of a table without virtual calls, for loops over
// many rows. Requires: the table outlives the view and is not changed.
class column_view {
 public:
  column_view() = default;
  explicit column_view(const column_slot& slot);
  // A column read through one map, or none where `rows` is null.
  column_view(const values& source, const row_id* rows);

  bool is_string() const { return (reinterpret_cast<std::uintptr_t>(column_) & 1) != 0; }
  // "int" or "char(N)".
  std::string type_name() const;
  // The N of char(N). Requires: is_string().
  std::int32_t text_width() const { return text_column().width; }
  // The data of the one row map the column reads through, or null (for a
  // column that reads through none, or through a path of several).
  const row_id* row_map_data() const { return is_chained() ? nullptr : rows_; }
  // These three always inlined: in the loops of a probe, a call a value
  // costs more than the test of a path.
  [[gnu::always_inline]] std::size_t source_row(std::size_t row) const {
    if (rows_ == nullptr) return row;
    if (!is_chained()) [[likely]]
      return rows_[row];
    return chained_row(row);
  }
  // Requires: the matching is_string(), and row < the table's row_count().
  [[gnu::always_inline]] std::int32_t int_at(std::size_t row) const {
    return int_values()[source_row(row)];
  }
  [[gnu::always_inline]] std::string_view string_at(std::size_t row) const {
    return text_column().text(source_row(row));
  }
  // Returns f(read) for an ints column, where read(row) is int_at(row)
  // made for the way this column's rows are read: a loop through it tests
  // nothing a row.
  template <class F>
  decltype(auto) with_int_reader(F f) const {
    const std::int32_t* const values = int_values();
    if (rows_ == nullptr) return f([values](std::size_t row) { return values[row]; });
    if (!is_chained()) {
      return f([values, rows = rows_](std::size_t row) { return values[rows[row]]; });
    }
    return f([this, values](std::size_t row) { return values[chained_row(row)]; });
  }
  // Whether rows are read through a row map, in an order of their own.
  bool is_mapped() const { return rows_ != nullptr; }
  // Asks for the value of `row` to come into the cache: for a text, its
  // reference with `text` false, then (some rows later) its bytes. Always
  // inlined: GCC takes a function that only prefetches for one without
  // effects, and drops calls to it.
  [[gnu::always_inline]] void prefetch(std::size_t row, bool text) const {
    if (!is_string()) {
      __builtin_prefetch(int_values() + source_row(row));
    } else if (text) {
      text_column().prefetch_text(source_row(row));
    } else {
      text_column().prefetch_ref(source_row(row));
    }
  }

 private:
  const std::int32_t* int_values() const { return reinterpret_cast<const std::int32_t*>(column_); }
  const strings& text_column() const { return *reinterpret_cast<const strings*>(column_ - 1); }
  bool is_chained() const { return (reinterpret_cast<std::uintptr_t>(rows_) & 1) != 0; }
  // Out of line: the loops that read a column through one map, or none,
  // stay as small as they were.
  [[gnu::cold]] std::size_t chained_row(std::size_t row) const;

  // The column in one pointer: to an ints column's first value, or to the
  // second byte of a strings column. Values are 4-aligned and columns
  // 8-aligned, so the low bit tells which. A view is 16 bytes, not 24: a
  // join keeps two per key column, and a header may declare a million.
  const char* column_ = nullptr;
  // The rows in one pointer too: to the data of a path's one map, or to the
  // second byte of a path of several, read a map at a time.
  const row_id* rows_ = nullptr;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_COLUMN_VIEW_H_
