// The warnings a fold gives, in the order it meets them: a name no block
// defines (with the block's name most likely meant), "result" read as the
// join so far where a block of that name exists, a step whose operands
// share no column (with the pair of column names that look meant as one),
// and a step that gives no rows.
#ifndef NATJOIN_JOIN_FOLD_WARNINGS_H_
#define NATJOIN_JOIN_FOLD_WARNINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "join/fold_plan.h"
#include "model/join_line.h"
#include "sys/warnings.h"

namespace natjoin {

// Adds the warnings of the stretch `plan` of `line`, given the row counts
// of its steps: `left_rows[k - 1]` and `rows[k - 1]` of step k, 0 past
// their ends. With `failed`, the fold failed in that step: the warnings
// stop before it, after the names of its operands.
void add_warnings(const fold_plan& plan, const join_line& line,
                  const std::vector<std::uint64_t>& left_rows,
                  const std::vector<std::uint64_t>& rows, warnings& warned,
                  std::optional<std::size_t> failed = std::nullopt);

// Adds the warnings of the stretch's names alone, for a fold whose rows
// were not all counted: the steps' warnings need their counts.
void add_name_warnings(const fold_plan& plan, const join_line& line, warnings& warned);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_FOLD_WARNINGS_H_
