#include "join/join.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "suggest.h"
#include "sys/error.h"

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

}  // namespace natjoin
