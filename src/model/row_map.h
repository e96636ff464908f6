// Rows of a table, and the maps that say which rows of a column a table
// shows.
#ifndef NATJOIN_MODEL_ROW_MAP_H_
#define NATJOIN_MODEL_ROW_MAP_H_

#include <cstdint>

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

}  // namespace natjoin

#endif  // NATJOIN_MODEL_ROW_MAP_H_
