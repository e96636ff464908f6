// Values by name, in name order: a table's column names and positions, and
// the columns of the join so far as a fold plans it, which takes each
// step's new names between the lookups of the next.
//
// The names sit in one sorted array of (name, value) pairs, 16 bytes a
// column for a value of 32 bits where a tree takes some 80 (a header may
// declare a million): a name is a pointer and a 32-bit length.
// Names added before the first read are sorted where they stand at that
// read (a table's names, all added before it is read). Names added later
// wait unsorted until the next read, which merges them into the array at
// once when they are many beside it, or else puts them in a small tree that
// is merged into the array once it holds an eighth as many names (a fold's
// few names a step, between the lookups of the next). Every name thus
// moves a bounded number of times on average: adding n names costs
// O(n log n) in all, whatever the order of adds and reads, and a lookup is
// a binary search and a tree search. A name may be added twice: both
// entries stay, side by side in the order (a header that repeats a name is
// refused by its reader).
//
// Reads may sort: a container is read by one thread at a time (the
// output's threads read only column views).
#ifndef NATJOIN_MODEL_SORTED_NAMES_H_
#define NATJOIN_MODEL_SORTED_NAMES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace natjoin {

// Throws std::bad_alloc (too_large) for a name of `bytes` bytes.
[[noreturn, gnu::cold]] void name_too_long(std::size_t bytes);

// A name and its value; read as a pair, `const auto& [name, value] = e`.
template <class Value>
struct named {
  named(std::string_view name, Value v)
      : name_data(name.data()), name_size(static_cast<std::uint32_t>(name.size())), value(v) {}
  std::string_view name() const { return {name_data, name_size}; }

  const char* name_data;
  std::uint32_t name_size;
  Value value;
};

template <class Value>
class sorted_names {
 public:
  using entry = named<Value>;
  using const_iterator = typename std::vector<entry>::const_iterator;

  // Requires: the text of `name` outlives the container.
  // Throws std::bad_alloc (too_large) for a name of 2^32 bytes or more.
  void add(std::string_view name, Value value) {
    if (name.size() > UINT32_MAX) [[unlikely]]
      name_too_long(name.size());
    if (!read_) {
      if (!sorted_.empty() && !(sorted_.back().name() < name)) unsorted_ = true;
      sorted_.emplace_back(name, std::move(value));
      return;
    }
    if (pending_.empty() && recent_.empty() && (sorted_.empty() || sorted_.back().name() < name)) {
      sorted_.emplace_back(name, std::move(value));  // in order: straight to the array
      return;
    }
    pending_.emplace_back(name, std::move(value));
  }
  void reserve(std::size_t names) { sorted_.reserve(names); }

  std::size_t size() const { return sorted_.size() + recent_.size() + pending_.size(); }
  bool empty() const { return size() == 0; }

  // The entry of `name` (one of them, for a name added twice), or null.
  // Valid until the next add().
  const entry* find(std::string_view name) const {
    settle(false);
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), name, before);
    if (at != sorted_.end() && at->name() == name) return &*at;
    const auto in_recent = recent_.lower_bound(name);
    return in_recent != recent_.end() && in_recent->first == name ? &in_recent->second : nullptr;
  }

  // Every entry in name order. Valid until the next add().
  const_iterator begin() const {
    settle(true);
    return sorted_.begin();
  }
  const_iterator end() const {
    settle(true);
    return sorted_.end();
  }

 private:
  static bool before(const entry& e, std::string_view name) { return e.name() < name; }
  static bool less(const entry& a, const entry& b) { return a.name() < b.name(); }

  // Sorts the names added since the last read into the array, or into the
  // tree where they are few beside it; with `whole`, the tree too.
  void settle(bool whole) const {
    read_ = true;
    if (unsorted_) {
      std::sort(sorted_.begin(), sorted_.end(), less);
      unsorted_ = false;
    }
    if (!pending_.empty()) {
      std::sort(pending_.begin(), pending_.end(), less);
      if (whole || (pending_.size() + recent_.size()) * 8 > sorted_.size()) {
        merge();
      } else {
        for (entry& e : pending_) recent_.emplace(e.name(), std::move(e));
        pending_.clear();
      }
    }
    if (!recent_.empty() && (whole || recent_.size() * 8 > sorted_.size())) merge();
  }

  // Merges the tree and the sorted pending names into the array.
  void merge() const {
    std::vector<entry> merged;
    merged.reserve(size());
    std::vector<entry> tree;
    tree.reserve(recent_.size());
    for (auto& in_tree : recent_) tree.push_back(std::move(in_tree.second));
    std::vector<entry> rest;
    rest.reserve(tree.size() + pending_.size());
    std::merge(std::make_move_iterator(tree.begin()), std::make_move_iterator(tree.end()),
               std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()),
               std::back_inserter(rest), less);
    std::merge(std::make_move_iterator(sorted_.begin()), std::make_move_iterator(sorted_.end()),
               std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()),
               std::back_inserter(merged), less);
    sorted_ = std::move(merged);
    recent_.clear();
    pending_.clear();
  }

  mutable std::vector<entry> sorted_;
  mutable std::multimap<std::string_view, entry> recent_;
  mutable std::vector<entry> pending_;
  mutable bool read_ = false;      // adds before the first read go to the array
  mutable bool unsorted_ = false;  // and one out of order has it sorted there
};

template <std::size_t I, class Value>
auto get(const named<Value>& e) {
  if constexpr (I == 0) {
    return e.name();
  } else {
    return e.value;
  }
}

}  // namespace natjoin

template <class Value>
struct std::tuple_size<natjoin::named<Value>> : std::integral_constant<std::size_t, 2> {};
template <class Value>
struct std::tuple_element<0, natjoin::named<Value>> {
  using type = std::string_view;
};
template <class Value>
struct std::tuple_element<1, natjoin::named<Value>> {
  using type = Value;
};

#endif  // NATJOIN_MODEL_SORTED_NAMES_H_
