// A fold of joins planned from the tables' columns alone, before any row is
// joined: what each step joins on, and which columns the joined table shows.
//
// The join so far is not built, except where the join line reads it as
// `result`: a joined row is a row of each operand (a tuple of row numbers,
// one per table), and a column of the joined table is a column of one
// operand. Planned this way, a fold streams (joiner.h):
// the first table's rows go through one probe per step and straight into the
// output, and nothing grows with what the joins produce.
//
// From the third name on, "result" names the join so far: to read it as an
// operand, the fold holds it (a table of references to the rows of its
// operands). The fold is cut there into stretches; each streams from the
// join so far of the one before.
#ifndef NATJOIN_JOIN_FOLD_PLAN_H_
#define NATJOIN_JOIN_FOLD_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/join_line.h"
#include "model/table.h"
#include "sys/warnings.h"

namespace natjoin {

// The name the joined table is shown under. From the third name of a join
// line on, it stands for the join so far.
inline constexpr std::string_view result_name = "result";

// How a step of the fold names its operands in messages: "'emp'", or "the
// join so far".
struct operand_names {
  std::string left;
  std::string right;
};

// How many of a step's common column names its messages name at most.
inline constexpr std::size_t keys_named = 5;

// A column of one operand: the table's place on the join line, and the
// column's position in it. 32 bits each: a plan holds two for every column
// of a header that may declare a million.
struct operand_column {
  std::uint32_t operand;
  std::uint32_t position;
};

// A step: small, for a join line may name a million tables.
struct fold_step {
  std::size_t first_key = 0;  // where its key columns begin in the plan's
  // The columns it compares rows on: the common columns, or with a type
  // clash those before it (key_columns.h).
  std::uint32_t key_count = 0;
  std::uint32_t common_count = 0;  // the common columns, the clash included
  bool left_has_columns = false;
  bool right_has_columns = false;
};

// The fold's first type clash, in the step that has it. A pair of rows
// that agrees on the step's keys reaches it, and the run fails; when none
// does, the step gives no rows.
struct fold_clash {
  std::size_t step = 0;
  const char* message = nullptr;  // "chars: Type error" or "ints: Type error"
  std::string_view column;        // as the right operand declares it
  const char* left_declared = nullptr;
  std::string left_type;
  std::string right_type;
  // The step's operands as messages name them, and its first common names
  // (keys_named at most), for the warning of a step without
  // rows.
  std::string left;
  std::string right;
  std::vector<std::string_view> common_names;
};

struct fold_plan {
  // The operands in join-line order; a name no block defines is an empty
  // table. A single one is shown as it is: the fold has no step.
  std::vector<const table*> operands;
  // steps[k - 1] joins operands[k] to the join so far.
  std::vector<fold_step> steps;
  // The key columns of every step, one step's after another's, in name
  // order: the join so far's column, and the right operand's.
  std::vector<operand_column> left_keys;
  std::vector<std::uint32_t> right_keys;
  // The joined table's columns, in the order it shows them.
  std::vector<std::pair<std::string_view, operand_column>> columns;
  std::optional<fold_clash> clash;
  // Operands no block defines: warned of once the steps are (see
  // add_warnings), in the order the fold meets them.
  std::vector<bool> undefined;
  // The join line's position of operand 0: operand k stands at first + k.
  std::size_t first = 0;
  // Whether operand 0 is the join so far, held, of the stretch before.
  bool from_join_so_far = false;
};

inline std::span<const operand_column> left_keys_of(const fold_plan& plan, std::size_t s) {
  return {plan.left_keys.data() + plan.steps[s].first_key, plan.steps[s].key_count};
}
inline std::span<const std::uint32_t> right_keys_of(const fold_plan& plan, std::size_t s) {
  return {plan.right_keys.data() + plan.steps[s].first_key, plan.steps[s].key_count};
}

// Whether the name at `position` of `line` is the join so far.
bool names_join_so_far(const join_line& line, std::size_t position);

// The operands of the step that joins the name at `position` of `line`.
operand_names step_operands(const join_line& line, std::size_t position);

// Where the fold is cut: the positions that name the join so far.
std::vector<std::size_t> fold_cuts(const join_line& line);

// The plan of the stretch of the fold over `line` from its position
// `from` to `end` (the whole line by default): operand k is the table of
// the name at from + k, but for `so_far`, the join so far held, which is
// operand 0 and every operand that names the join so far.
// Requires: `registry` and `so_far` outlive the plan and do not change;
// `so_far` is given where `from` is not 0, and the stretch has no cut but
// at `from` + 1.
fold_plan plan_fold(const tables& registry, const join_line& line, std::size_t from = 0,
                    std::size_t end = SIZE_MAX, const table* so_far = nullptr);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_FOLD_PLAN_H_
