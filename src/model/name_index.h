// A table's column names and their positions.
#ifndef NATJOIN_MODEL_NAME_INDEX_H_
#define NATJOIN_MODEL_NAME_INDEX_H_

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace natjoin {

// Column names and their positions, in name order: one array of (name,
// position) pairs, 24 bytes a column, where a tree would take some 70 in
// nodes of its own (a header of a million columns is a 16 MB query).
// Names are added in any order; one added out of order makes the index
// sort itself at its next read, so filling it costs n log n however the
// names come. Reads may sort: a table is filled and read by one thread at a
// time (the output's threads read only column views).
class name_index {
 public:
  using entry = std::pair<std::string_view, std::size_t>;
  using const_iterator = std::vector<entry>::const_iterator;

  // Requires: `name` is not in the index.
  void add(std::string_view name, std::size_t position) {
    if (!entries_.empty() && !(entries_.back().first < name)) sorted_ = false;
    entries_.emplace_back(name, position);
  }
  void reserve(std::size_t names) { entries_.reserve(names); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return sorted().begin(); }
  const_iterator end() const { return sorted().end(); }
  // The entry of `name`, or end().
  const_iterator find(std::string_view name) const;

 private:
  const std::vector<entry>& sorted() const;

  mutable std::vector<entry> entries_;
  mutable bool sorted_ = true;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_NAME_INDEX_H_
