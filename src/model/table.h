// Tables of named columns, and the registry that holds the tables of a run.
//
// A table maps each column name to a position (`index`) and each position to
// a column (`columns`). A loaded table reads its columns directly. A joined
// table copies no values: each of its columns refers to a loaded column and
// to a path of row maps that says, for every row of the joined table, which
// row of that column it shows. Columns are shared, never copied: a table keeps
// what its columns read (`keep`), so copying a table is cheap, and a column
// lives as long as any table that reads it.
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
#include <vector>

#include "model/column_view.h"
#include "model/row_map.h"
#include "model/sorted_names.h"
#include "model/values.h"

namespace natjoin {

// A table's column names and their positions, in name order.
using name_index = sorted_names<std::uint32_t>;

class table {
 public:
  std::size_t column_count() const { return columns.size(); }
  // 0 for a table without columns; otherwise the rows of position 0.
  std::size_t row_count() const;

  // Adds a column at the next free position under `name`, and keeps its
  // values and rows. Throws std::bad_alloc (too_large) past 2^32 - 1
  // columns, or for a name of 2^32 bytes.
  // Requires: `name` is not in `index` yet.
  // Requires: the text `name` views outlives the table and its copies.
  void add_column(std::string_view name, std::shared_ptr<const values> source,
                  std::shared_ptr<const row_path> rows = nullptr);
  // The same for a column whose values and rows the table keeps already.
  void add_column(std::string_view name, column_slot slot);
  // Keeps `owner` for as long as the table or a copy of it lives: a block
  // of columns, a path of row maps, or what another table keeps.
  void keep(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }
  void keep_all_of(const table& other) {
    owners_.insert(owners_.end(), other.owners_.begin(), other.owners_.end());
  }
  // What the table keeps, in the order it was given.
  const std::vector<std::shared_ptr<const void>>& kept() const { return owners_; }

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

 private:
  // What the columns read: few, for columns are made a block at a time.
  std::vector<std::shared_ptr<const void>> owners_;
};

// The registry: every table of a run under its name, in name order. Entries
// are added and replaced; a replaced table's columns are released unless a
// registered table still refers to them. The fold reads the registry and
// never adds to it: the join so far that a join line reads as `result` is
// held apart, and the result is written as it is joined.
using tables = std::map<std::string, table, std::less<>>;

// The table registered under `name`; registers an empty table first when
// there is none, so an unknown name reads as a table without columns or rows.
table& lookup(tables& registry, std::string_view name);

}  // namespace natjoin

#endif  // NATJOIN_MODEL_TABLE_H_
