// Builds the table one join produces.
//
// The joined table has one column for every column name of the left table,
// in name order (a common column shows the left table's column, with its
// type and width), followed by one column for every name only the right
// table has, in name order. Its columns share the operands' loaded columns
// through row maps; no value is copied.
#ifndef NATJOIN_JOIN_JOINER_H_
#define NATJOIN_JOIN_JOINER_H_

#include <memory>
#include <string>
#include <vector>

#include "model/table.h"

namespace natjoin {

// The row pairs of one join, in the order of the joined rows: joined row k
// pairs left row left_rows[k] with right row right_rows[k]. A null
// `left_rows` means left row k itself: every left row paired exactly once.
struct row_pairs {
  std::shared_ptr<row_map> left_rows;
  std::shared_ptr<row_map> right_rows;
};

class joiner {
 public:
  // Requires: both tables outlive the joiner and do not change; they may be
  // the same table.
  joiner(const table& left, const table& right);
  joiner(const joiner&) = delete;
  joiner& operator=(const joiner&) = delete;

  // The joined table whose rows are `pairs`.
  // Requires: the pairs' rows lie below the operands' row counts.
  table result_table(const row_pairs& pairs) const;

  std::vector<std::string> left_names;        // every left name, ascending
  std::vector<std::string> right_only_names;  // right names the left lacks, ascending

 private:
  const table& left_;
  const table& right_;
  std::vector<std::size_t> left_positions_;        // of left_names, in `left_`
  std::vector<std::size_t> right_only_positions_;  // of right_only_names, in `right_`
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOINER_H_
