#include "join/fold_plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "join/join.h"
#include "join/sorted_names.h"
#include "sys/error.h"

namespace natjoin {
namespace {

const char* place_of(const join_line& line, std::size_t k) {
  return k < line.places.size() ? line.places[k] : nullptr;
}

bool holds_texts(const table& t, std::size_t position) {
  return t.column(position).source->is_string != 0;
}

using named_column = std::pair<std::string_view, operand_column>;

}  // namespace

bool names_join_so_far(const join_line& line, std::size_t position) {
  return position >= 2 && line.names[position] == result_name;
}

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
  static const table empty;
  fold_plan plan;
  plan.first = from;
  plan.from_join_so_far = so_far != nullptr;
  const std::size_t count = end - from;
  plan.undefined.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t p = from + k;
    if (so_far != nullptr && (k == 0 || names_join_so_far(line, p))) {
      plan.operands.push_back(so_far);
      continue;
    }
    const auto found = registry.find(line.names[p]);
    plan.undefined[k] = found == registry.end();
    plan.operands.push_back(plan.undefined[k] ? &empty : &found->second);
  }
  const std::vector<std::string>& names = line.names;

  // The join so far's columns by name: each is the column of the operand
  // that brought the name first.
  sorted_names<operand_column> left;
  const table& first = *plan.operands[0];
  for (const auto& [name, position] : first.index) left.add(name, operand_column{0, position});
  std::vector<named_column> right_only;
  for (std::size_t k = 1; k < count; ++k) {
    const table& right = *plan.operands[k];
    const std::size_t p = from + k;
    fold_step step;
    step.first_key = plan.left_keys.size();
    step.left_has_columns = !left.empty();
    step.right_has_columns = right.column_count() > 0;
    right_only.clear();
    bool clashed = false;  // pairs are compared on no column after a clash
    std::vector<std::string_view> common_names;
    for (const auto& [name, position] : right.index) {
      const operand_column* const found = left.find(name);
      if (found == nullptr) {
        right_only.emplace_back(name, operand_column{k, position});
        continue;
      }
      ++step.common_count;
      if (common_names.size() < step_summary::keys_kept) common_names.push_back(name);
      const operand_column key = *found;
      const table& left_operand = *plan.operands[key.operand];
      const bool left_texts = holds_texts(left_operand, key.position);
      if (!clashed && left_texts != holds_texts(right, position)) {
        clashed = true;
        if (!plan.clash) {
          fold_clash& clash = plan.clash.emplace();
          clash.step = k - 1;
          clash.message = left_texts ? msg::ints_type_error : msg::chars_type_error;
          clash.column = name;
          clash.left_declared = left_operand.index.find(name)->first.data();
          clash.left_type = left_operand.view(key.position).type_name();
          clash.right_type = right.view(position).type_name();
          clash.left = p == 1 ? quoted(names[0]) : "the join so far";
          clash.right = names_join_so_far(line, p) ? "the join so far" : quoted(names[p]);
        }
      }
      if (clashed) continue;
      ++step.key_count;
      plan.left_keys.push_back(key);
      plan.right_keys.push_back(position);
    }
    if (plan.clash && plan.clash->step == k - 1) plan.clash->common_names = common_names;
    plan.steps.push_back(step);
    if (k + 1 < count) {
      for (const auto& [name, column] : right_only) left.add(name, column);
    }
  }
  if (plan.steps.empty()) {
    // A single name: the table as it is, its columns in their own order.
    plan.columns.resize(first.column_count());
    for (const auto& [name, position] : first.index) {
      plan.columns[position] = {name, operand_column{0, position}};
    }
    return plan;
  }
  // The joined table: the join so far before the last step, in name order,
  // then the names only the last right operand has, in name order.
  plan.columns.reserve(left.size() + right_only.size());
  left.for_each([&](std::string_view name, const operand_column& column) {
    plan.columns.emplace_back(name, column);
  });
  plan.columns.insert(plan.columns.end(), right_only.begin(), right_only.end());
  return plan;
}

void add_warnings(const fold_plan& plan, const join_line& line,
                  const std::vector<std::uint64_t>& left_rows,
                  const std::vector<std::uint64_t>& rows, warnings& warned,
                  std::optional<std::size_t> failed) {
  const auto name_warning = [&](std::size_t k) {
    if (!plan.undefined[k]) return;
    warn_of_undefined(line, plan.first + k, warned);
  };
  const std::vector<std::size_t> cuts = fold_cuts(line);
  if (!plan.from_join_so_far) name_warning(0);
  for (std::size_t k = 1; k < plan.operands.size(); ++k) {
    const std::size_t p = plan.first + k;
    const bool join_so_far = names_join_so_far(line, p);
    name_warning(k);
    if (join_so_far && p == cuts.front() && line.result_block != nullptr) {
      // "result" names the join so far, from the third name on: a block of
      // that name is read only where it stands first or second.
      warned.add(warning_kind::shadowed_result, place_of(line, p), [] {
        return std::string(
            "'result' here is the join so far; the block named 'result' is not read");
      });
    }
    if (failed && k - 1 == *failed) return;
    const fold_step& step = plan.steps[k - 1];
    step_summary summary;
    summary.key_count = step.common_count;
    summary.left_has_columns = step.left_has_columns;
    summary.right_has_columns = step.right_has_columns;
    summary.left_rows = k - 1 < left_rows.size() ? left_rows[k - 1] : 0;
    summary.right_rows = plan.operands[k]->row_count();
    summary.rows = k - 1 < rows.size() ? rows[k - 1] : 0;
    if (plan.clash && plan.clash->step == k - 1) {
      summary.keys = plan.clash->common_names;
    } else if (summary.rows == 0 && summary.key_count > 0) {
      // The first key names, for a step that gives no rows: the right
      // operand's names in name order whose columns are keys.
      const std::span<const std::size_t> keys = right_keys_of(plan, k - 1);
      for (const auto& [name, position] : plan.operands[k]->index) {
        if (summary.keys.size() == step_summary::keys_kept) break;
        if (std::find(keys.begin(), keys.end(), position) != keys.end()) {
          summary.keys.push_back(name);
        }
      }
    }
    const operand_names labels{p == 1 ? quoted(line.names[0]) : "the join so far",
                               join_so_far ? "the join so far" : quoted(line.names[p])};
    // Near misses among the column names only of the named tables.
    const bool named = !plan.from_join_so_far && !join_so_far;
    warn_of_step(summary, labels, place_of(line, p), warned,
                 named ? std::span<const table* const>(plan.operands).first(k)
                       : std::span<const table* const>(),
                 named ? plan.operands[k] : nullptr);
  }
}

}  // namespace natjoin
