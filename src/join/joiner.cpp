#include "join/joiner.h"

#include <utility>

namespace natjoin {
namespace {

using shared_map = std::shared_ptr<const row_map>;

// The row maps of the joined table. A joined row k shows operand row
// pairs[k]; an operand column that maps its rows through `old` shows loaded
// row old[pairs[k]]. Each distinct old map is composed once, however many
// columns share it.
class map_composer {
 public:
  // `pairs` null: the operand's rows are kept as they are.
  explicit map_composer(shared_map pairs) : pairs_(std::move(pairs)) {}

  shared_map compose(const shared_map& old) {
    if (!pairs_) return old;
    if (!old) return pairs_;
    for (const auto& [key, made] : made_) {
      if (key == old.get()) return made;
    }
    auto made = std::make_shared<row_map>();
    made->reserve(pairs_->size());
    for (const row_id row : *pairs_) made->push_back((*old)[row]);
    return made_.emplace_back(old.get(), std::move(made)).second;
  }

 private:
  shared_map pairs_;
  std::vector<std::pair<const row_map*, shared_map>> made_;
};

}  // namespace

joiner::joiner(const table& left, const table& right) : left_(left), right_(right) {
  left_names.reserve(left.index.size());
  for (const auto& entry : left.index) left_names.push_back(entry.first);
  for (const auto& entry : right.index) {
    if (!left.index.contains(entry.first)) right_only_names.push_back(entry.first);
  }
}

table joiner::result_table(const row_pairs& pairs) const {
  table joined;
  map_composer left_maps(pairs.left_rows);
  for (const std::string& name : left_names) {
    const column_slot& slot = left_.column(name);
    joined.add_column(name, slot.source, left_maps.compose(slot.rows));
  }
  map_composer right_maps(pairs.right_rows);
  for (const std::string& name : right_only_names) {
    const column_slot& slot = right_.column(name);
    joined.add_column(name, slot.source, right_maps.compose(slot.rows));
  }
  return joined;
}

}  // namespace natjoin
