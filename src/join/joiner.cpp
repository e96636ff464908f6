#include "join/joiner.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace natjoin {
namespace {

using shared_map = std::shared_ptr<const row_map>;

// The new row map for each row map of an operand, computed once however
// many columns share it. A loaded operand has one: the identity (null).
class map_cache {
 public:
  template <class Make>
  const shared_map& get(const row_map* old, Make make) {
    for (const auto& [key, made] : made_) {
      if (key == old) return made;
    }
    return made_.emplace_back(old, make(old)).second;
  }

 private:
  std::vector<std::pair<const row_map*, shared_map>> made_;
};

row_id source_row(const row_map* map, std::size_t row) {
  return map ? (*map)[row] : static_cast<row_id>(row);
}

}  // namespace

joiner::joiner(const table& left, const table& right) : left_(left), right_(right) {
  left_names.reserve(left.index.size());
  for (const auto& entry : left.index) left_names.push_back(entry.first);
  for (const auto& entry : right.index) {
    if (!left.index.contains(entry.first)) right_only_names.push_back(entry.first);
  }
}

table joiner::result_table(std::span<const row_id> left_group, const key_groups& groups,
                           std::size_t matches) const {
  // A left row repeats once per right row of its group.
  const auto repeat_left = [&](const row_map* old) {
    auto made = std::make_shared<row_map>();
    made->reserve(matches);
    for (std::size_t i = 0; i < left_group.size(); ++i) {
      if (left_group[i] == key_groups::none) continue;
      made->insert(made->end(), groups.rows(left_group[i]).size(), source_row(old, i));
    }
    return made;
  };
  // A left row's partners come in ascending order.
  const auto gather_right = [&](const row_map* old) {
    auto made = std::make_shared<row_map>();
    made->reserve(matches);
    for (const row_id group : left_group) {
      if (group == key_groups::none) continue;
      for (const row_id j : groups.rows(group)) made->push_back(source_row(old, j));
    }
    return made;
  };

  // When every left row pairs with exactly one right row (a lookup through a
  // foreign key, say), the left rows stay as they are, and so do their maps.
  const bool each_left_row_once =
      matches == left_group.size() &&
      std::find(left_group.begin(), left_group.end(), key_groups::none) == left_group.end();

  table joined;
  map_cache left_maps;
  for (const std::string& name : left_names) {
    const column_slot& slot = left_.column(name);
    joined.add_column(name, slot.source,
                      each_left_row_once ? slot.rows : left_maps.get(slot.rows.get(), repeat_left));
  }
  map_cache right_maps;
  for (const std::string& name : right_only_names) {
    const column_slot& slot = right_.column(name);
    joined.add_column(name, slot.source, right_maps.get(slot.rows.get(), gather_right));
  }
  return joined;
}

}  // namespace natjoin
