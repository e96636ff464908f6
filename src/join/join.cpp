#include "join/join.h"

#include <cassert>
#include <string>

#include "error.h"

namespace natjoin {
namespace {

const char* place_of(const join_line& line, std::size_t k) {
  return k < line.places.size() ? line.places[k] : nullptr;
}

}  // namespace

void warn_of_step(const step_summary& step, const operand_names& names, const char* place,
                  warnings& warned) {
  if (step.key_count == 0 && step.left_has_columns && step.right_has_columns) {
    warned.add(place, [&] {
      const auto rows = static_cast<unsigned long long>(step.left_rows) * step.right_rows;
      return "warning: " + names.left + " and " + names.right +
             " share no column: every pair of rows is joined, " + std::to_string(rows) +
             (rows == 1 ? " row" : " rows");
    });
  } else if (step.key_count > 0 && step.rows == 0 && step.left_rows > 0 && step.right_rows > 0) {
    warned.add(place, [&] {
      std::string text = "warning: joining " + names.left + " with " + names.right + " on ";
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

const table& fold(tables& registry, const join_line& line, const join_context& context,
                  warnings& warned) {
  const std::vector<std::string>& names = line.names;
  assert(!names.empty());
  static const table empty;
  // An operand never registered reads as a table without columns or rows.
  const auto operand = [&](std::size_t k) -> const table& {
    const auto found = registry.find(names[k]);
    if (found != registry.end()) return found->second;
    warned.add(place_of(line, k), [&] {
      return "warning: no block defines " + quoted(names[k]) + ": it joins as an empty table";
    });
    return empty;
  };

  const table& first = operand(0);
  if (names.size() == 1) return first;

  joiner so_far(first, context);
  bool shadow_warned = false;
  for (std::size_t k = 1; k < names.size(); ++k) {
    operand_names labels{k == 1 ? quoted(names[0]) : "the join so far", quoted(names[k])};
    if (k >= 2 && names[k] == result_name) {
      // "result" names the join so far: a self-join of it.
      const auto block = registry.find(result_name);
      if (block != registry.end() && block->second.source != nullptr && !shadow_warned) {
        shadow_warned = true;
        warned.add(place_of(line, k), [] {
          return std::string(
              "warning: 'result' here is the join so far; the block named 'result' is not read");
        });
      }
      labels.right = "the join so far";
      const table snapshot = so_far.result_table();
      warn_of_step(so_far.join(snapshot, labels), labels, place_of(line, k), warned);
    } else {
      warn_of_step(so_far.join(operand(k), labels), labels, place_of(line, k), warned);
    }
  }
  table joined = so_far.result_table();
  table& result = lookup(registry, result_name);
  result = std::move(joined);
  return result;
}

}  // namespace natjoin
