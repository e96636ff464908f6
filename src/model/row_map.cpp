/*
 * Builds a path node whose row count comes from the path's first map, and raises the error for
 * oversized tables.
 */
#include "model/row_map.h"

#include <utility>

#include "sys/error.h"

namespace natjoin {

// Members initialise in declaration order, so data_ reads map_ after the move has filled it.
row_path::row_path(std::shared_ptr<const row_path> before, std::shared_ptr<const row_map> map)
    : before_(std::move(before)),
      map_(std::move(map)),
      data_(map_->data()),
      rows_(before_ ? before_->rows_ : map_->size()) {}

void row_count_too_large(std::uint64_t rows) {
  throw too_large("a table of %llu rows: a table holds at most %llu",
                  static_cast<unsigned long long>(rows), static_cast<unsigned long long>(max_rows));
}

}  // namespace natjoin
