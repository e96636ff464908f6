#include "join/join.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <span>
#include <string>

#include "error.h"
#include "suggest.h"

namespace natjoin {
namespace {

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
  return {{best_left.data(), "is " + quoted(shown_bytes(best_left)) + " here", true},
          {best_right.data(),
           "the same column as " + quoted(shown_bytes(best_right)) +
               " here? Only columns of the same name are joined on",
           true}};
}

// Joins `right` into `so_far`. When memory stops the step, the warning of
// a step that shares no column, most likely the cause, is still given, and
// the line of the budget names the step.
step_summary join_step(joiner& so_far, const table& right, const operand_names& labels,
                       const char* place, warnings& warned, std::span<const table* const> left,
                       const table* right_operand) {
  const step_summary before = so_far.preview(right);
  try {
    return so_far.join(right, labels);
  } catch (const std::bad_alloc& e) {
    if (before.key_count == 0) {
      try {
        warn_of_step(before, labels, place, warned, left, right_operand);
      } catch (...) {  // the warning is a courtesy: the failure is the answer
      }
    }
    if (dynamic_cast<const too_large*>(&e) != nullptr) {
      throw too_large("joining %s with %s: %s", labels.left.c_str(), labels.right.c_str(),
                      e.what());
    }
    throw;
  }
}

}  // namespace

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
        if (const auto found = near()) {
          text += "; did you mean " + quoted(shown_bytes(line.blocks[*found])) + "?";
        }
        return text;
      },
      [&] {
        std::vector<note> notes;
        if (const auto found = near()) {
          notes.push_back({line.blocks[*found].data(),
                           quoted(shown_bytes(line.blocks[*found])) + " is defined here", true});
        }
        return notes;
      });
}

const table& fold(tables& registry, const join_line& line, const join_context& context,
                  warnings& warned) {
  const std::vector<std::string>& names = line.names;
  assert(!names.empty());
  static const table empty;
  // An operand never registered reads as a table without columns or rows.
  const auto operand = [&](std::size_t k) -> const table& {
    const auto found = registry.find(names[k]);
    if (found != registry.end()) return found->second;
    warn_of_undefined(line, k, warned);
    return empty;
  };

  const table& first = operand(0);
  if (names.size() == 1) return first;

  joiner so_far(first, context);
  // The operands so far, for the names a step that shares no column may
  // have meant as one; none once the join so far is one.
  std::vector<const table*> operands = {&first};
  const auto earlier = [&] {
    return std::find(operands.begin(), operands.end(), nullptr) == operands.end()
               ? std::span<const table* const>(operands)
               : std::span<const table* const>();
  };
  bool shadow_warned = false;
  for (std::size_t k = 1; k < names.size(); ++k) {
    operand_names labels{k == 1 ? quoted(names[0]) : "the join so far", quoted(names[k])};
    if (k >= 2 && names[k] == result_name) {
      // "result" names the join so far: a self-join of it.
      const auto block = registry.find(result_name);
      if (block != registry.end() && block->second.source != nullptr && !shadow_warned) {
        shadow_warned = true;
        warned.add(warning_kind::shadowed_result, place_of(line, k), [] {
          return std::string(
              "'result' here is the join so far; the block named 'result' is not read");
        });
      }
      labels.right = "the join so far";
      const table snapshot = so_far.result_table();
      warn_of_step(join_step(so_far, snapshot, labels, place_of(line, k), warned, {}, nullptr),
                   labels, place_of(line, k), warned, {}, nullptr);
      operands.push_back(nullptr);
    } else {
      const table& right = operand(k);
      warn_of_step(join_step(so_far, right, labels, place_of(line, k), warned, earlier(), &right),
                   labels, place_of(line, k), warned, earlier(), &right);
      operands.push_back(&right);
    }
  }
  table joined = so_far.result_table();
  table& result = lookup(registry, result_name);
  result = std::move(joined);
  return result;
}

}  // namespace natjoin
