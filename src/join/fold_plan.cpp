#include "join/fold_plan.h"

#include <algorithm>
#include <string>
#include <utility>

#include "join/sorted_names.h"
#include "sys/error.h"
#include "text/characters.h"
#include "text/suggest.h"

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

const char* place_of(const join_line& line, std::size_t k) {
  return k < line.places.size() ? line.places[k] : nullptr;
}

bool holds_texts(const table& t, std::size_t position) {
  return t.column(position).source->is_string != 0;
}

using named_column = std::pair<std::string_view, operand_column>;

// Notes on the column names of a step that shares none which look meant
// as one: the closest pair of a name of an operand in `left` and one of
// `right`, if one pair is the closest.
std::vector<note> near_miss_columns(std::span<const table* const> left, const table* right) {
  if (right == nullptr) return {};
  // The pairs are compared one by one: so many at most, however many
  // operands and columns, so that a join line of many steps without common
  // columns costs no more than the warnings it shows.
  constexpr std::size_t most = 100000;
  std::size_t compared = 0;
  std::optional<std::size_t> best;
  std::string_view best_left;
  std::string_view best_right;
  bool tie = false;
  for (auto right_column = right->index.begin();
       right_column != right->index.end() && compared < most; ++right_column) {
    for (auto operand = left.begin(); operand != left.end() && compared < most;
         ++operand, ++compared) {
      for (auto left_column = (*operand)->index.begin();
           left_column != (*operand)->index.end() && compared < most; ++left_column, ++compared) {
        const auto distance = slip_distance(left_column->first, right_column->first);
        if (!distance) continue;
        if (!best || *distance < *best) {
          best = distance;
          best_left = left_column->first;
          best_right = right_column->first;
          tie = false;
        } else if (*distance == *best &&
                   (left_column->first != best_left || right_column->first != best_right)) {
          tie = true;  // another pair: neither is likely right
        }
      }
    }
  }
  if (!best || tie) return {};
  return {{best_left.data(), "is " + quoted(best_left) + " here" + slip_remark(best_left), true},
          {best_right.data(),
           "the same column as " + quoted(best_right) + " here? Only columns of the same name " +
               "are joined on" + slip_remark(best_right),
           true}};
}

void warn_of_step(const step_summary& step, const operand_names& names, const char* place,
                  warnings& warned, std::span<const table* const> left, const table* right) {
  if (step.key_count == 0 && step.left_has_columns && step.right_has_columns) {
    warned.add(
        warning_kind::join_step, place,
        [&] {
          const auto rows = static_cast<unsigned long long>(step.left_rows) * step.right_rows;
          return names.left + " and " + names.right +
                 " share no column: every pair of rows is joined, " + std::to_string(rows) +
                 (rows == 1 ? " row" : " rows");
        },
        [&] { return near_miss_columns(left, right); });
  } else if (step.key_count > 0 && step.rows == 0 && step.left_rows > 0 && step.right_rows > 0) {
    warned.add(warning_kind::join_step, place, [&] {
      std::string text = "joining " + names.left + " with " + names.right + " on ";
      for (std::size_t k = 0; k < step.keys.size(); ++k) {
        if (k > 0) text += ", ";
        text += quoted(step.keys[k]);
      }
      if (step.key_count > step.keys.size()) {
        text += " and ";
        text += std::to_string(step.key_count - step.keys.size());
        text += " more";
      }
      text += " gives no rows";
      return text;
    });
  }
}

// Warns that no block defines the name `k` of `line`, and suggests the
// block's name most likely meant.
void warn_of_undefined(const join_line& line, std::size_t k, warnings& warned) {
  // A file of carriage returns defines no block, which its warning says.
  if (line.blocks_unread) return;
  const std::string& name = line.names[k];
  // Looked for once, and only for a warning that is shown.
  std::optional<std::optional<std::size_t>> looked;
  const auto near = [&] {
    if (!looked) looked = closest_name(name, line.blocks);
    return *looked;
  };
  warned.add(
      warning_kind::undefined_name, place_of(line, k),
      [&] {
        std::string text = "no block defines " + quoted(name) + ": it joins as an empty table";
        text += slip_remark(name);
        if (const auto found = near()) {
          text += "; did you mean " + quoted(line.blocks[*found]) + "?";
        }
        return text;
      },
      [&] {
        std::vector<note> notes;
        if (const auto found = near()) {
          notes.push_back(
              {line.blocks[*found].data(),
               quoted(line.blocks[*found]) + " is defined here" + slip_remark(line.blocks[*found]),
               true});
        }
        return notes;
      });
}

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
  for (const auto& [name, position] : first.index) left.add(name, column_of(0, position));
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
        right_only.emplace_back(name, column_of(k, position));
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
      plan.right_keys.push_back(column_of(k, position).position);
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
      plan.columns[position] = {name, column_of(0, position)};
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

namespace {

// The fold's warnings; those of its steps only given `left_rows` and `rows`.
void warn_of_fold(const fold_plan& plan, const join_line& line,
                  const std::vector<std::uint64_t>* left_rows,
                  const std::vector<std::uint64_t>* rows, warnings& warned,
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
    if (rows == nullptr) continue;
    const fold_step& step = plan.steps[k - 1];
    step_summary summary;
    summary.key_count = step.common_count;
    summary.left_has_columns = step.left_has_columns;
    summary.right_has_columns = step.right_has_columns;
    summary.left_rows = k - 1 < left_rows->size() ? (*left_rows)[k - 1] : 0;
    summary.right_rows = plan.operands[k]->row_count();
    summary.rows = k - 1 < rows->size() ? (*rows)[k - 1] : 0;
    if (plan.clash && plan.clash->step == k - 1) {
      summary.keys = plan.clash->common_names;
    } else if (summary.rows == 0 && summary.key_count > 0) {
      // The first key names, for a step that gives no rows: the right
      // operand's names in name order whose columns are keys.
      const std::span<const std::uint32_t> keys = right_keys_of(plan, k - 1);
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

}  // namespace

void add_warnings(const fold_plan& plan, const join_line& line,
                  const std::vector<std::uint64_t>& left_rows,
                  const std::vector<std::uint64_t>& rows, warnings& warned,
                  std::optional<std::size_t> failed) {
  warn_of_fold(plan, line, &left_rows, &rows, warned, failed);
}

void add_name_warnings(const fold_plan& plan, const join_line& line, warnings& warned) {
  warn_of_fold(plan, line, nullptr, nullptr, warned, std::nullopt);
}

}  // namespace natjoin
