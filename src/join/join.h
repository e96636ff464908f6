// The natural join of registered tables, folded from the left over the
// names of a join line.
#ifndef NATJOIN_JOIN_JOIN_H_
#define NATJOIN_JOIN_JOIN_H_

#include <span>
#include <string_view>

#include "join/joiner.h"
#include "model/join_line.h"
#include "model/table.h"
#include "warnings.h"

namespace natjoin {

// The name the joined table is registered under. From the second step of a
// fold on, it stands for the join so far.
inline constexpr std::string_view result_name = "result";

// Joins the tables registered under the names of `line` from the left: the
// first with the second on their common columns, that result with the
// third, and so on. A name that no table is registered under is an empty
// table; from the second step on, the name "result" is the join so far. The
// rows come in left row order, then right row order: exactly the pairs a
// nested loop over left rows, then right rows, would accept.
//
// With two names or more the joined table is registered as "result". Returns
// the table the fold ends on: the first table itself for a single name.
// Warns of names no block defines, of a block "result" that the join so far
// shadows, of steps that share no column and of steps that join rows into
// none.
// Throws "chars: Type error" or "ints: Type error" when a pair reaches a
// common column of mixed types (see key_columns.h), and std::bad_alloc when a
// join would pass the memory budget or the row limit; "result" is then
// unchanged.
// Requires: `line.names` is not empty.
const table& fold(tables& registry, const join_line& line, const join_context& context,
                  warnings& warned);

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
