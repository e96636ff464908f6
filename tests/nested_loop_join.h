// The natural join as its definition states it, row pair by row pair, for
// checking the hash join against. Slow on purpose and kept simple enough to
// be right by inspection.
#ifndef NATJOIN_TESTS_NESTED_LOOP_JOIN_H_
#define NATJOIN_TESTS_NESTED_LOOP_JOIN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "sys/error.h"

namespace natjoin::testing {

inline std::shared_ptr<values> empty_like(const values& source) {
  if (source.is_string != 0) {
    return std::make_shared<strings>(static_cast<const strings&>(source).width);
  }
  return std::make_shared<ints>();
}

inline const column_slot& column_of(const table& t, std::string_view name) {
  return t.column(t.index.find(name)->value);
}

inline column_view view_of(const table& t, std::string_view name) {
  return column_view(column_of(t, name));
}

inline void copy_value(const column_view& from, std::size_t row, values& to) {
  if (from.is_string()) {
    to.push_string(from.string_at(row));
  } else {
    to.push_int(from.int_at(row));
  }
}

// Compares rows i and j on the common names in name order, stopping at the
// first difference; a common column of mixed types throws when reached.
inline bool pair_matches(const table& left, std::size_t i, const table& right, std::size_t j,
                         const std::vector<std::string_view>& common) {
  for (const std::string_view name : common) {
    const column_view l = view_of(left, name);
    const column_view r = view_of(right, name);
    if (!l.is_string()) {
      if (r.is_string()) throw error(msg::chars_type_error);
      if (l.int_at(i) != r.int_at(j)) return false;
    } else {
      if (!r.is_string()) throw error(msg::ints_type_error);
      if (l.string_at(i) != r.string_at(j)) return false;
    }
  }
  return true;
}

// The joined table, with columns of its own: left names in name order, then
// the names only the right table has, in name order.
inline table nested_loop_join(const table& left, const table& right) {
  std::vector<std::string_view> common;
  std::vector<std::string_view> right_only;
  for (const auto& entry : right.index) {
    (left.index.find(entry.name()) != nullptr ? common : right_only).push_back(entry.name());
  }
  table joined;
  std::vector<std::shared_ptr<values>> targets;
  for (const auto& entry : left.index) {
    targets.push_back(empty_like(*column_of(left, entry.name()).source));
    joined.add_column(entry.name(), targets.back());
  }
  for (const std::string_view name : right_only) {
    targets.push_back(empty_like(*column_of(right, name).source));
    joined.add_column(name, targets.back());
  }
  for (std::size_t i = 0; i < left.row_count(); ++i) {
    for (std::size_t j = 0; j < right.row_count(); ++j) {
      if (!pair_matches(left, i, right, j, common)) continue;
      std::size_t p = 0;
      for (const auto& entry : left.index)
        copy_value(view_of(left, entry.name()), i, *targets[p++]);
      for (const std::string_view name : right_only)
        copy_value(view_of(right, name), j, *targets[p++]);
    }
  }
  return joined;
}

struct nested_fold {
  table joined;
  std::vector<std::uint64_t> rows;  // of each step, as far as the fold went
  bool too_large = false;           // stopped before a step of more pairs than asked
};

// The fold of `names` as a run makes it, with the nested loop for each
// step: from the left, "result" from the third name on the join so far, a
// name no block defines an empty table. A step of more than `most_pairs`
// pairs of rows is not joined: the fold stops before it, too_large.
// Throws the error of a type clash that a pair reaches.
inline nested_fold nested_loop_fold(const tables& registry, const std::vector<std::string>& names,
                                    std::uint64_t most_pairs = UINT64_MAX) {
  static const table empty;
  const auto operand = [&](const std::string& name) -> const table& {
    const auto found = registry.find(name);
    return found == registry.end() ? empty : found->second;
  };
  nested_fold fold{operand(names.front()), {}};
  for (std::size_t k = 1; k < names.size(); ++k) {
    const table right = k >= 2 && names[k] == "result" ? fold.joined : operand(names[k]);
    if (static_cast<std::uint64_t>(fold.joined.row_count()) * right.row_count() > most_pairs) {
      fold.too_large = true;
      return fold;
    }
    fold.joined = nested_loop_join(fold.joined, right);
    fold.rows.push_back(fold.joined.row_count());
  }
  return fold;
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_NESTED_LOOP_JOIN_H_
