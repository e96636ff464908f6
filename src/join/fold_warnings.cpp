#include "join/fold_warnings.h"

#include <algorithm>
#include <optional>
#include <string>

#include "text/characters.h"
#include "text/suggest.h"

namespace natjoin {
namespace {

// What one step of the fold did.
struct step_summary {
  std::vector<std::string_view> keys;  // the first common column names, in name order
  std::size_t key_count = 0;           // all of them
  std::uint64_t left_rows = 0;
  std::uint64_t right_rows = 0;
  std::uint64_t rows = 0;  // of the joined table
  bool left_has_columns = false;
  bool right_has_columns = false;
};

const char* place_of(const join_line& line, std::size_t k) {
  return k < line.places.size() ? line.places[k] : nullptr;
}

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
  using name_pair = std::pair<std::string_view, std::string_view>;
  closest_slip<name_pair> closest;
  for (auto right_column = right->index.begin();
       right_column != right->index.end() && compared < most; ++right_column) {
    for (auto operand = left.begin(); operand != left.end() && compared < most;
         ++operand, ++compared) {
      for (auto left_column = (*operand)->index.begin();
           left_column != (*operand)->index.end() && compared < most; ++left_column, ++compared) {
        closest.offer(slip_distance(left_column->name(), right_column->name()),
                      name_pair(left_column->name(), right_column->name()));
      }
    }
  }
  const std::optional<name_pair> best = closest.best();
  if (!best) return {};
  const auto [best_left, best_right] = *best;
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
  // A name in the quotes of SQL or Markdown is looked for without them.
  std::string_view bare = name;
  if (bare.size() > 2 && (bare.front() == '"' || bare.front() == '`') &&
      bare.back() == bare.front()) {
    bare = bare.substr(1, bare.size() - 2);
  }
  // Looked for once, and only for a warning that is shown.
  std::optional<std::optional<std::size_t>> looked;
  const auto near = [&] {
    if (!looked) {
      const auto exact = std::find(line.blocks.begin(), line.blocks.end(), bare);
      looked = bare.size() != name.size() && exact != line.blocks.end()
                   ? std::optional(static_cast<std::size_t>(exact - line.blocks.begin()))
                   : closest_name(bare, line.blocks);
      if (!*looked) {
        // A block named in Markdown's marks of emphasis: **emp**.
        const auto marked = std::find_if(line.blocks.begin(), line.blocks.end(), [&](auto block) {
          const std::string_view b = block;
          const std::size_t marks = b.find_first_not_of("*_`");
          return marks > 0 && marks != std::string_view::npos &&
                 b.size() == bare.size() + 2 * marks && b.substr(marks, bare.size()) == bare &&
                 b.find_first_not_of("*_`", marks + bare.size()) == std::string_view::npos;
        });
        if (marked != line.blocks.end()) {
          looked = static_cast<std::size_t>(marked - line.blocks.begin());
        }
      }
    }
    return *looked;
  };
  warned.add(
      warning_kind::undefined_name, place_of(line, k),
      [&] {
        std::string text = "no block defines " + quoted(name) + ": it joins as an empty table";
        text += slip_remark(name);
        if (bare.size() != name.size()) text += "; a table name takes no quotes";
        if (name == "*") text += "; '*' stands for no table: name each table to join";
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
        if (summary.keys.size() == keys_named) break;
        if (std::find(keys.begin(), keys.end(), position) != keys.end()) {
          summary.keys.push_back(name);
        }
      }
    }
    const operand_names labels = step_operands(line, p);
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
