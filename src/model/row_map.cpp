/*
 * Builds the error for a row count over the limit, kept out of check_row_count's inline path.
 */
#include "model/row_map.h"

#include "sys/error.h"

namespace natjoin {

void row_count_too_large(std::uint64_t rows) {
  throw too_large("a table of %llu rows: a table holds at most %llu",
                  static_cast<unsigned long long>(rows), static_cast<unsigned long long>(max_rows));
}

}  // namespace natjoin
