// Builds the table one join produces.
//
// The joined table has one column for every column name of the left table,
// in name order (a common column shows the left table's column, with its
// type and width), followed by one column for every name only the right
// table has, in name order. Its columns share the operands' loaded columns
// through row maps; no value is copied.
#ifndef NATJOIN_JOIN_JOINER_H_
#define NATJOIN_JOIN_JOINER_H_

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "join/key_groups.h"
#include "model/table.h"

namespace natjoin {

class joiner {
 public:
  // Requires: both tables outlive the joiner and do not change; they may be
  // the same table.
  joiner(const table& left, const table& right);
  joiner(const joiner&) = delete;
  joiner& operator=(const joiner&) = delete;

  // The joined table: for every left row i in order, one row for each right
  // row of group left_group[i] (none: no row), in ascending order.
  // Requires: left_group holds one entry per left row; `matches` is the
  // number of rows that makes.
  table result_table(std::span<const row_id> left_group, const key_groups& groups,
                     std::size_t matches) const;

  std::vector<std::string> left_names;        // every left name, ascending
  std::vector<std::string> right_only_names;  // right names the left lacks, ascending

 private:
  const table& left_;
  const table& right_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOINER_H_
