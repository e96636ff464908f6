// Columns by name, in name order, for a schema that grows by a few names at
// a time: the left part of the join so far, which takes each step's new
// names.
//
// Most names sit in one sorted array, 40 bytes a column where a tree takes
// some 80 (a table may declare a million); the names added since the last
// merge sit in a small tree. The tree is merged into the array once it holds
// an eighth as many names, so every name is moved a bounded number of times
// on average: adding n names costs O(n log n) in all, one at a time or all
// at once, and a lookup is a binary search and a tree search.
#ifndef NATJOIN_JOIN_SORTED_NAMES_H_
#define NATJOIN_JOIN_SORTED_NAMES_H_

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace natjoin {

template <class Column>
class sorted_names {
 public:
  // Adds `column` under `name`; names added in ascending order go straight
  // to the array.
  // Requires: `name` is not present, and its text outlives the names.
  void add(std::string_view name, Column column) {
    if (recent_.empty() && (sorted_.empty() || sorted_.back().first < name)) {
      sorted_.emplace_back(name, std::move(column));
      return;
    }
    recent_.emplace(name, std::move(column));
    if (recent_.size() * 8 > sorted_.size()) merge();
  }

  // The column under `name`, or null. Valid until the next add().
  const Column* find(std::string_view name) const {
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                                     [](const std::pair<std::string_view, Column>& e,
                                        std::string_view n) { return e.first < n; });
    if (at != sorted_.end() && at->first == name) return &at->second;
    const auto in_recent = recent_.find(name);
    return in_recent != recent_.end() ? &in_recent->second : nullptr;
  }

  std::size_t size() const { return sorted_.size() + recent_.size(); }
  bool empty() const { return size() == 0; }

  // Calls visit(name, column) for every name, in name order.
  template <class Visit>
  void for_each(Visit visit) const {
    auto a = sorted_.begin();
    auto b = recent_.begin();
    while (a != sorted_.end() || b != recent_.end()) {
      if (b == recent_.end() || (a != sorted_.end() && a->first < b->first)) {
        visit(a->first, a->second);
        ++a;
      } else {
        visit(b->first, b->second);
        ++b;
      }
    }
  }

 private:
  void merge() {
    std::vector<std::pair<std::string_view, Column>> merged;
    merged.reserve(size());
    for_each(
        [&](std::string_view name, const Column& column) { merged.emplace_back(name, column); });
    sorted_ = std::move(merged);
    recent_.clear();
  }

  std::vector<std::pair<std::string_view, Column>> sorted_;
  std::map<std::string_view, Column> recent_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_SORTED_NAMES_H_
