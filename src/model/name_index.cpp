/*
 * Sorts the entries at the first read after an out-of-order addition, then finds names by binary
 * search.
 */
#include "model/name_index.h"

#include <algorithm>

namespace natjoin {

const std::vector<name_index::entry>& name_index::sorted() const {
  if (!sorted_) {
    std::sort(entries_.begin(), entries_.end(),
              [](const entry& a, const entry& b) { return a.first < b.first; });
    sorted_ = true;
  }
  return entries_;
}

name_index::const_iterator name_index::find(std::string_view name) const {
  const std::vector<entry>& all = sorted();
  const auto found = std::lower_bound(
      all.begin(), all.end(), name, [](const entry& e, std::string_view n) { return e.first < n; });
  // lower_bound gives the first name not less than the one sought, which may be another: with "a"
  // and "c" stored, "b" lands on "c".
  return found != all.end() && found->first == name ? found : all.end();
}

}  // namespace natjoin
