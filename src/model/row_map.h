// Rows of a table, and the maps that say which rows of a column a table
// shows.
#ifndef NATJOIN_MODEL_ROW_MAP_H_
#define NATJOIN_MODEL_ROW_MAP_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sys/big_allocator.h"

namespace natjoin {

// A row of a table. Every table, loaded or joined, is limited to max_rows
// rows so that row maps stay compact; a larger one would need 16 GiB for
// each of its row maps.
using row_id = std::uint32_t;
using row_map = big_vector<row_id>;
inline constexpr std::uint64_t max_rows = (std::uint64_t{1} << 32) - 2;

// The rows a column of a joined table shows, as a path of maps: row r of
// the table shows row map[before(r)] of the column, where before(r) is r
// itself at the path's start. A join so far held as a chain of its levels
// (fold.cpp) keeps a map from each level's rows to the level before, which
// the paths of every column of the earlier tables share.
class row_path {
 public:
  // Requires: `map` holds a row for each row that `before` gives, and
  // neither changes.
  row_path(std::shared_ptr<const row_path> before, std::shared_ptr<const row_map> map);

  const std::shared_ptr<const row_path>& before() const { return before_; }  // null: it starts here
  const row_map& map() const { return *map_; }
  // The rows of the table: those of the map the path starts with.
  std::size_t rows() const { return rows_; }
  // Where row `row` of the table reads its column: through the maps from
  // the start, one a node (a held join so far's paths have four at most).
  std::size_t source_row(std::size_t row) const {
    if (before_) row = before_->source_row(row);
    return data_[row];
  }

 private:
  std::shared_ptr<const row_path> before_;
  std::shared_ptr<const row_map> map_;
  const row_id* data_;  // map_'s
  std::size_t rows_;
};

// Throws std::bad_alloc (too_large) for a table of `rows` rows.
[[noreturn, gnu::cold]] void row_count_too_large(std::uint64_t rows);

// Throws std::bad_alloc when a table of `rows` rows would pass max_rows.
inline void check_row_count(std::uint64_t rows) {
  if (rows > max_rows) [[unlikely]]
    row_count_too_large(rows);
}

}  // namespace natjoin

#endif  // NATJOIN_MODEL_ROW_MAP_H_
