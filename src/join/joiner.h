// The table a fold of joins builds, kept from one step to the next.
//
// The joined table has one column for every column name of the left
// operand, in name order (a common column shows the left operand's column,
// with its type and width), followed by one column for every name only the
// right operand has, in name order. Over a fold, the left part is every
// name of the tables joined before the last one; each step only adds the
// names of its right operand that are new. No value is copied: a column is
// a loaded column and a map from joined rows to its rows.
//
// Kept naively, each step would rebuild every column of the join so far and
// compose every row map with the step's pairs: a fold of k tables would cost
// k^2 column copies and k^2 x rows of composing. Instead the join so far
// keeps, per group of columns that share a map (a "lineage", one per joined
// table), its map as of the step it was last brought up to date, and the
// pairs of every step since. A lineage is brought up to date only when it is
// read: its key columns at a step, or everything at the end, and then by
// one walk down through the steps since, shared by all lineages read at
// once. A chain that joins on the same key at every step walks one step per
// join; a key read again after n idle steps walks those n steps once.
#ifndef NATJOIN_JOIN_JOINER_H_
#define NATJOIN_JOIN_JOINER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "join/key_columns.h"
#include "join/key_hash.h"
#include "join/pair_collector.h"
#include "join/sorted_names.h"
#include "model/memory_budget.h"
#include "model/table.h"

namespace natjoin {

// What a join needs beyond its tables: the run's hash key, its memory
// budget and the threads it may use.
struct join_context {
  key_hasher hasher;
  memory_budget budget;
  std::size_t threads = 1;
};

// How a step of the fold names its operands in messages: "'emp'", or "the
// join so far".
struct operand_names {
  std::string left;
  std::string right;
};

// What one step of the fold did, for warnings.
struct step_summary {
  static constexpr std::size_t keys_kept = 5;
  std::vector<std::string_view> keys;  // the first common column names, in name order
  std::size_t key_count = 0;           // all of them
  std::uint64_t left_rows = 0;
  std::uint64_t right_rows = 0;
  std::uint64_t rows = 0;  // of the joined table
  bool left_has_columns = false;
  bool right_has_columns = false;
};

class joiner {
 public:
  // The join so far is `first`, with its columns in name order.
  // Requires: `first` and `context` outlive the joiner; `first` does not
  // change meanwhile (its columns are read where they are, not copied).
  joiner(const table& first, const join_context& context);
  joiner(const joiner&) = delete;
  joiner& operator=(const joiner&) = delete;

  // Joins `right` into the join so far on the common column names.
  // Throws the type error of a clash that a pair reaches (see key_columns.h),
  // explained with `names`, and std::bad_alloc when the result would pass
  // the memory budget or max_rows; the joiner is then not to be used again.
  step_summary join(const table& right, const operand_names& names);

  // The join so far as a table.
  table result_table();

  // What join(right) would report before it joins a row: whether the join
  // so far and `right` share a column, the rows and columns of each.
  step_summary preview(const table& right) const;

 private:
  struct column_ref {
    std::shared_ptr<const values> source;
    std::size_t lineage;   // index into lineages_
    const char* declared;  // its name in the header that declares it
  };
  struct lineage {
    // Rows after step `anchor` -> rows of the source columns; null: the same.
    std::shared_ptr<const row_map> rows;
    std::size_t anchor;
  };

  // The step's rows and whether each side has columns, before `right` is
  // joined.
  step_summary sizes(const table& right) const;
  std::size_t add_lineage(std::shared_ptr<const row_map> rows);
  // Brings the lineages `which` (repeats allowed) up to date.
  void bring_up_to_date(std::vector<std::size_t> which);
  void bring_all_up_to_date();
  // The left part's column under `name`, if it has one.
  std::optional<column_ref> find_left(std::string_view name) const;
  // The row pairs that match on `keys`, in left row order, then right.
  row_pairs pair_rows(const table& right, const matcher& keys, const operand_names& names) const;
  // The same, through `index` (hash_index or partitioned_index) over the right
  // rows, probed `chunk_rows` left rows at a time.
  template <class Index>
  row_pairs pair_through(const Index& index, std::size_t chunk_rows, const table& right,
                         const matcher& keys, const operand_names& names) const;
  // The row pairs `index` gives, counted by a probe of every left row.
  // Throws as join() does for a clash or too many rows.
  template <class Index>
  std::uint64_t count_pairs(const Index& index, const table& right, const matcher& keys,
                            const operand_names& names) const;
  // Probes the left rows on two threads, `chunk_rows` at a time, through
  // collect(prober, pairs, first, last), into `pairs` in left row order;
  // `expected` is the count of the pairs, or of the left rows.
  template <class Index, class Collect>
  void probe_in_two(const Index& index, std::size_t chunk_rows, std::uint64_t expected,
                    pair_collector& pairs, const Collect& collect) const;
  // The step's key columns: the common columns in name order, the left ones
  // read through row maps brought up to date here; the right operand's
  // other columns, by name and position, into `new_names`.
  matcher match(const table& right, step_summary& summary,
                std::vector<std::pair<std::string_view, std::size_t>>& new_names);
  // The columns `new_names` of `right`, as the last step's right-only
  // columns, with row maps through `pairs`.
  void project(const table& right, const row_pairs& pairs,
               std::span<const std::pair<std::string_view, std::size_t>> new_names);
  [[noreturn]] void clash(const matcher& keys, const table& right, std::size_t left_row,
                          std::size_t right_row, const operand_names& names) const;
  std::shared_ptr<const row_map> compose(const row_map& outer, const row_map& inner) const;

  const join_context& context_;
  // The left part: the first table's columns, read in place, and the names
  // later steps added. A fold of a table with itself keeps no second list of
  // its columns, which may be a million. Names view the query text, as a
  // table's do.
  const table& first_;
  std::map<const row_map*, std::size_t> first_lineages_;  // its row maps' lineages
  sorted_names<column_ref> added_;
  std::vector<std::pair<std::string_view, column_ref>> right_only_;  // the last step's, ascending
  std::vector<lineage> lineages_;
  // steps_[t]: rows after step t + 1 -> rows after step t; null: the same.
  // Rows "after step 0" are those of the first table.
  std::vector<std::shared_ptr<const row_map>> steps_;
  std::size_t rows_ = 0;
  const char* first_source_;  // the first table's block, while it is the left
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOINER_H_
