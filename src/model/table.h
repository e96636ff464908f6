// Tables of named columns, and the registry that holds the tables of a run.
//
// A table maps each column name to a position (`index`) and each position to
// a column (`columns`). A loaded table reads its columns directly. A joined
// table copies no values: each of its columns refers to a loaded column and
// to a row map that says, for every row of the joined table, which row of
// that column it shows. Columns are shared, never copied: copying a table
// is cheap, and a column lives as long as any table that refers to it.
//
// Invariants:
//   - positions run from 0 to column_count() - 1 in the order of add_column;
//   - no two names share a position, and every position has a name;
//   - every column shows the same number of rows, the table's row_count().
// The parts that fill tables keep the last two; the table checks none.
//
// Names, in `index` and in the registry, are ordered byte by byte as unsigned
// values, a name before any longer name it begins; the ordering of
// std::string and std::string_view is exactly that.
#ifndef NATJOIN_MODEL_TABLE_H_
#define NATJOIN_MODEL_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/values.h"
#include "sys/big_allocator.h"

namespace natjoin {

// A row of a table. Every table, loaded or joined, is limited to max_rows
// rows so that row maps stay compact; a larger one would need 16 GiB for
// each of its row maps.
using row_id = std::uint32_t;
using row_map = big_vector<row_id>;
inline constexpr std::uint64_t max_rows = (std::uint64_t{1} << 32) - 2;

// Throws std::bad_alloc (too_large) for a table of `rows` rows.
[[noreturn, gnu::cold]] void row_count_too_large(std::uint64_t rows);

// Throws std::bad_alloc when a table of `rows` rows would pass max_rows.
inline void check_row_count(std::uint64_t rows) {
  if (rows > max_rows) [[unlikely]]
    row_count_too_large(rows);
}

struct column_slot {
  std::shared_ptr<const values> source;  // the loaded column
  std::shared_ptr<const row_map> rows;   // null: row r shows source row r
};

// Read access to one column of a table without virtual calls, for loops over
// many rows. Requires: the table outlives the view and is not changed.
class column_view {
 public:
  column_view() = default;
  explicit column_view(const column_slot& slot);

  bool is_string() const { return (reinterpret_cast<std::uintptr_t>(column_) & 1) != 0; }
  // "int" or "char(N)".
  std::string type_name() const;
  std::size_t source_row(std::size_t row) const { return rows_ ? rows_[row] : row; }
  // Requires: the matching is_string(), and row < the table's row_count().
  std::int32_t int_at(std::size_t row) const { return int_values()[source_row(row)]; }
  std::string_view string_at(std::size_t row) const { return text_column().text(source_row(row)); }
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

  // The column in one pointer: to an ints column's first value, or to the
  // second byte of a strings column. Values are 4-aligned and columns
  // 8-aligned, so the low bit tells which. A view is 16 bytes, not 24: a
  // join keeps two per key column, and a header may declare a million.
  const char* column_ = nullptr;
  const row_id* rows_ = nullptr;
};

// Column names and their positions, in name order: one array of (name,
// position) pairs, 24 bytes a column, where a tree would take some 70 in
// nodes of its own (a header of a million columns is a 16 MB query).
// Names are added in any order; one added out of order makes the index
// sort itself at its next read, so filling it costs n log n however the
// names come. Reads may sort: a table is filled and read by one thread at a
// time (the output's threads read only column views).
class name_index {
 public:
  using entry = std::pair<std::string_view, std::size_t>;
  using const_iterator = std::vector<entry>::const_iterator;

  // Requires: `name` is not in the index.
  void add(std::string_view name, std::size_t position) {
    if (!entries_.empty() && !(entries_.back().first < name)) sorted_ = false;
    entries_.emplace_back(name, position);
  }
  void reserve(std::size_t names) { entries_.reserve(names); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return sorted().begin(); }
  const_iterator end() const { return sorted().end(); }
  // The entry of `name`, or end().
  const_iterator find(std::string_view name) const;

 private:
  const std::vector<entry>& sorted() const;

  mutable std::vector<entry> entries_;
  mutable bool sorted_ = true;
};

class table {
 public:
  std::size_t column_count() const { return columns.size(); }
  // 0 for a table without columns; otherwise the rows of position 0.
  std::size_t row_count() const;

  // Adds a column at the next free position under `name`.
  // Requires: `name` is not in `index` yet.
  // Requires: the text `name` views outlives the table and its copies.
  void add_column(std::string_view name, std::shared_ptr<const values> source,
                  std::shared_ptr<const row_map> rows = nullptr);

  // Requires: position < column_count().
  const column_slot& column(std::size_t position) const { return columns[position]; }
  column_view view(std::size_t position) const { return column_view(columns[position]); }

  // Names are views, not copies: every column name is a word of the query
  // text, which outlives the tables of a run.
  name_index index;                  // column name -> position, in name order
  std::vector<column_slot> columns;  // in position order
  // Where the table's block begins in the query text (its header line),
  // for messages; null for a table no block holds.
  const char* source = nullptr;
};

// The registry: every table of a run under its name, in name order. Entries
// are added and replaced; a replaced table's columns are released unless a
// registered table still refers to them. Before the output is written, the
// run removes every entry but the result, whose columns stay as long as it
// refers to them.
using tables = std::map<std::string, table, std::less<>>;

// The table registered under `name`; registers an empty table first when
// there is none, so an unknown name reads as a table without columns or rows.
table& lookup(tables& registry, std::string_view name);

}  // namespace natjoin

#endif  // NATJOIN_MODEL_TABLE_H_
