// What a fold of joins warns of: names no block defines, and steps that
// share no column or give no rows. (The fold itself: fold_plan.h and
// pipeline.h.)
#ifndef NATJOIN_JOIN_JOIN_H_
#define NATJOIN_JOIN_JOIN_H_

#include <span>
#include <string_view>

#include "join/fold_plan.h"
#include "model/join_line.h"
#include "model/table.h"
#include "sys/warnings.h"

namespace natjoin {

// The name the joined table is registered under. From the second step of a
// fold on, it stands for the join so far.
inline constexpr std::string_view result_name = "result";

// Warns that no block defines the name `k` of `line`, and suggests the
// block's name most likely meant.
void warn_of_undefined(const join_line& line, std::size_t k, warnings& warned);

// Warns of what a step of the fold did that its writer may not have meant:
// that it shares no column with the join so far, or gives no rows from
// operands that have some. `place`: its right operand on the join line.
// `left` and `right`: the step's operands, for a note on the names of a
// step that shares no column that look meant as one (`left` empty and
// `right` null: none).
void warn_of_step(const step_summary& step, const operand_names& names, const char* place,
                  warnings& warned, std::span<const table* const> left, const table* right);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOIN_H_
