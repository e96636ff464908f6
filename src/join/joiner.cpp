#include "join/joiner.h"

#include <unordered_map>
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
    shared_map& made = made_[old.get()];
    if (!made) {
      auto composed = std::make_shared<row_map>();
      composed->reserve(pairs_->size());
      for (const row_id row : *pairs_) composed->push_back((*old)[row]);
      made = std::move(composed);
    }
    return made;
  }

 private:
  shared_map pairs_;
  std::unordered_map<const row_map*, shared_map> made_;  // by old map
};

}  // namespace

joiner::joiner(const table& left, const table& right) : left_(left), right_(right) {
  left_names.reserve(left.index.size());
  left_positions_.reserve(left.index.size());
  for (const auto& [name, position] : left.index) {
    left_names.push_back(name);
    left_positions_.push_back(position);
  }
  for (const auto& [name, position] : right.index) {
    if (left.index.contains(name)) continue;
    right_only_names.push_back(name);
    right_only_positions_.push_back(position);
  }
}

table joiner::result_table(const row_pairs& pairs) const {
  table joined;
  map_composer left_maps(pairs.left_rows);
  for (std::size_t k = 0; k < left_names.size(); ++k) {
    const column_slot& slot = left_.column(left_positions_[k]);
    joined.add_column(left_names[k], slot.source, left_maps.compose(slot.rows));
  }
  map_composer right_maps(pairs.right_rows);
  for (std::size_t k = 0; k < right_only_names.size(); ++k) {
    const column_slot& slot = right_.column(right_only_positions_[k]);
    joined.add_column(right_only_names[k], slot.source, right_maps.compose(slot.rows));
  }
  return joined;
}

}  // namespace natjoin
