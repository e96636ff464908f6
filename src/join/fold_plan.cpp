/*
 * Turns a stretch of a join line into a fold_plan. Each name is first resolved to a table pointer,
 * then the operands are walked left to right against a name-ordered map of the columns gathered so
 * far. A column of the right operand found in that map is common and may become a key; the others
 * wait, and join the map before the next step. The steps share two parallel key arrays, each step
 * owning one slice.
 */
#include "join/fold_plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "join/key_columns.h"
#include "sys/error.h"
#include "text/characters.h"

namespace natjoin {
namespace {

// Operand k's column at `position`. Refuses a fold past 32-bit numbers:
// a join line of 2^32 names, or a header of 2^32 columns.
operand_column column_of(std::size_t operand, std::size_t position) {
  constexpr std::size_t most = UINT32_MAX;
  if (operand > most || position > most) {
    throw too_large("a fold of %llu tables or a table of %llu columns: it takes at most 2^32 - 1",
                    static_cast<unsigned long long>(operand + 1),
                    static_cast<unsigned long long>(position + 1));
  }
  return {static_cast<std::uint32_t>(operand), static_cast<std::uint32_t>(position)};
}

// Types are compared only as text or not text, so char(4) against char(10) is no clash.
bool holds_texts(const table& t, std::size_t position) {
  return t.column(position).source->is_string != 0;
}

using named_column = std::pair<std::string_view, operand_column>;

}  // namespace

bool names_join_so_far(const join_line& line, std::size_t position) {
  return position >= 2 && line.names[position] == result_name;
}

// Requires a position of at least 1, since the first name has no step. At 1 the left operand is
// still a single table.
operand_names step_operands(const join_line& line, std::size_t position) {
  return {position == 1 ? quoted(line.names[0]) : "the join so far",
          names_join_so_far(line, position) ? "the join so far" : quoted(line.names[position])};
}

// The cuts come in ascending order: a, b, result, c, result gives 2 and 4.
std::vector<std::size_t> fold_cuts(const join_line& line) {
  std::vector<std::size_t> cuts;
  for (std::size_t k = 2; k < line.names.size(); ++k) {
    if (names_join_so_far(line, k)) cuts.push_back(k);
  }
  return cuts;
}

fold_plan plan_fold(const tables& registry, const join_line& line, std::size_t from,
                    std::size_t end, const table* so_far) {
  end = std::min(end, line.names.size());
  // Static because the plan keeps its address after this function returns.
  static const table empty;
  fold_plan plan;
  plan.first = from;
  plan.from_join_so_far = so_far != nullptr;
  const std::size_t count = end - from;
  plan.undefined.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t p = from + k;
    // With a, b, c, result, d cut at 3, the next stretch starts at 2: the held table stands for
    // both c and result, and only d is looked up. Their undefined flags stay false.
    if (so_far != nullptr && (k == 0 || names_join_so_far(line, p))) {
      plan.operands.push_back(so_far);
      continue;
    }
    const auto found = registry.find(line.names[p]);
    plan.undefined[k] = found == registry.end();
    plan.operands.push_back(plan.undefined[k] ? &empty : &found->second);
  }
  // The join so far's columns by name: each is the column of the operand
  // that brought the name first.
  sorted_names<operand_column> left;
  const table& first = *plan.operands[0];
  for (const auto& [name, position] : first.index) left.add(name, column_of(0, position));
  std::vector<named_column> right_only;
  for (std::size_t k = 1; k < count; ++k) {
    const table& right = *plan.operands[k];
    const std::size_t p = from + k;
    fold_step step;
    // Taken before this step adds its keys, so that its slice starts after the earlier steps'
    // keys.
    step.first_key = plan.left_keys.size();
    step.left_has_columns = !left.empty();
    step.right_has_columns = right.column_count() > 0;
    right_only.clear();
    key_choice keys;
    std::vector<std::string_view> common_names;
    for (const auto& [name, position] : right.index) {
      const sorted_names<operand_column>::entry* const found = left.find(name);
      if (found == nullptr) {
        right_only.emplace_back(name, column_of(k, position));
        continue;
      }
      ++step.common_count;
      if (common_names.size() < keys_named) common_names.push_back(name);
      // The key may belong to any earlier operand, so its type is read from that table.
      const operand_column key = found->value;
      const table& left_operand = *plan.operands[key.operand];
      const key_choice::role role =
          keys.take(holds_texts(left_operand, key.position), holds_texts(right, position));
      if (role == key_choice::role::clash) {
        if (!plan.clash) {
          fold_clash& clash = plan.clash.emplace();
          clash.step = k - 1;
          clash.message = keys.clash_message();
          clash.column = name;
          clash.left_declared = left_operand.index.find(name)->name_data;
          clash.left_type = left_operand.view(key.position).type_name();
          clash.right_type = right.view(position).type_name();
          operand_names labels = step_operands(line, p);
          clash.left = std::move(labels.left);
          clash.right = std::move(labels.right);
        }
      }
      // Already counted as common above, but not compared on.
      if (role != key_choice::role::key) continue;
      ++step.key_count;
      plan.left_keys.push_back(key);
      plan.right_keys.push_back(column_of(k, position).position);
    }
    // Set after the loop, because common names past the clashing column belong in the list too.
    if (plan.clash && plan.clash->step == k - 1) plan.clash->common_names = common_names;
    plan.steps.push_back(step);
    // The last step's new columns stay out of the map, as they are shown after it: one(n), two(m)
    // gives n, m, while a third name makes it m, n.
    if (k + 1 < count) {
      for (const auto& [name, column] : right_only) left.add(name, column);
    }
  }
  if (plan.steps.empty()) {
    // A single name: the table as it is, its columns in their own order.
    plan.columns.resize(first.column_count());
    // The index runs in name order, so each column is put back at its own position.
    for (const auto& [name, position] : first.index) {
      plan.columns[position] = {name, column_of(0, position)};
    }
    return plan;
  }
  // The joined table: the join so far before the last step, in name order,
  // then the names only the last right operand has, in name order.
  plan.columns.reserve(left.size() + right_only.size());
  for (const auto& [name, column] : left) plan.columns.emplace_back(name, column);
  plan.columns.insert(plan.columns.end(), right_only.begin(), right_only.end());
  return plan;
}

}  // namespace natjoin
