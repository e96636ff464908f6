// A fold of joins planned from the tables' columns alone, before any row is
// joined: what each step joins on, and which columns the joined table shows.
//
// The join so far is never built: a joined row is a row of each operand (a
// tuple of row numbers, one per table), and a column of the joined table is
// a column of one operand. Planned this way, a fold streams (pipeline.h):
// the first table's rows go through one probe per step and straight into the
// output, and nothing grows with what the joins produce.
//
// Two folds are not planned, and are left to the fold that holds each step
// whole (join.h): one whose right operand is the join so far ("result" from
// the third name on), which must hold that join to read it, and one with a
// type clash in a common column, whose error names rows of the join so far.
#ifndef NATJOIN_JOIN_FOLD_PLAN_H_
#define NATJOIN_JOIN_FOLD_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "join/joiner.h"
#include "model/join_line.h"
#include "model/table.h"
#include "warnings.h"

namespace natjoin {

// A column of one operand: the table's place on the join line, and the
// column's position in it.
struct operand_column {
  std::size_t operand;
  std::size_t position;
};

struct fold_step {
  // The left key columns, in name order, and the right operand's column
  // for each.
  std::vector<operand_column> left_keys;
  std::vector<std::size_t> right_keys;
  operand_names names;   // how messages name the operands
  const char* place;     // the right operand's name on the join line
  step_summary summary;  // all but the row counts
};

struct fold_plan {
  // The operands in join-line order; a name no block defines is an empty
  // table. Requires: at least two.
  std::vector<const table*> operands;
  // steps[k - 1] joins operands[k] to the join so far.
  std::vector<fold_step> steps;
  // The joined table's columns, in the order it shows them.
  std::vector<std::pair<std::string_view, operand_column>> columns;
  // Operands no block defines: warned of once the steps are (see
  // add_warnings), in the order the fold meets them.
  std::vector<bool> undefined;
};

// The plan of the fold over `line`, or nothing when it is one of the two
// that are not planned (above), or has a single name.
// Requires: `registry` outlives the plan and does not change.
std::optional<fold_plan> plan_fold(const tables& registry, const join_line& line);

// Adds the warnings the fold gives (names no block defines, steps that share
// no column or give no rows), in the order the fold meets them, given the
// row counts of every step: `left_rows[k - 1]` and `rows[k - 1]` of step k.
void add_warnings(const fold_plan& plan, const join_line& line,
                  const std::vector<std::uint64_t>& left_rows,
                  const std::vector<std::uint64_t>& rows, warnings& warned);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_FOLD_PLAN_H_
