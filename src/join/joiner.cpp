#include "join/joiner.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <span>
#include <utility>

#include "error.h"
#include "join/hash_index.h"
#include "join/key_columns.h"
#include "join/pair_collector.h"
#include "join/partitioned_index.h"
#include "threads.h"

namespace natjoin {
namespace {

// Below this many left rows, a second thread costs more than it saves.
constexpr std::size_t parallel_probe_rows = std::size_t{1} << 16;
// The chunks two threads share the left rows in, through one index.
constexpr std::size_t probe_chunks = 32;

// Row maps below this size are not worth a look at the budget.
constexpr std::uint64_t budget_check_bytes = std::uint64_t{64} << 20;

// A pair as one thread collects it: its left and its right row.
constexpr std::uint64_t pair_bytes = 2 * sizeof(row_id);

void require_pairs(const memory_budget& budget, std::uint64_t pairs) {
  check_row_count(pairs);
  const std::uint64_t bytes = pair_bytes * pairs;
  if (bytes >= budget_check_bytes) budget.require(bytes, "the row pairs of a join");
}

}  // namespace

joiner::joiner(const table& first, const join_context& context)
    : context_(context), first_(first), rows_(first.row_count()), first_source_(first.source) {
  // Columns that share a row map share a lineage.
  for (const column_slot& slot : first.columns) {
    if (first_lineages_.emplace(slot.rows.get(), lineages_.size()).second) {
      lineages_.push_back({slot.rows, 0});
    }
  }
}

std::optional<joiner::column_ref> joiner::find_left(std::string_view name) const {
  const auto in_first = first_.index.find(name);
  if (in_first != first_.index.end()) {
    const column_slot& slot = first_.column(in_first->second);
    return column_ref{slot.source, first_lineages_.at(slot.rows.get()), in_first->first.data()};
  }
  if (const column_ref* added = added_.find(name)) return *added;
  return std::nullopt;
}

std::size_t joiner::add_lineage(std::shared_ptr<const row_map> rows) {
  lineages_.push_back({std::move(rows), steps_.size()});
  return lineages_.size() - 1;
}

std::shared_ptr<const row_map> joiner::compose(const row_map& outer, const row_map& inner) const {
  if (inner.size() * sizeof(row_id) >= budget_check_bytes) {
    context_.budget.require(inner.size() * sizeof(row_id), "the row maps of a joined table");
  }
  auto composed = std::make_shared<row_map>();
  composed->resize(inner.size());
  row_id* out = composed->data();
  for (std::size_t r = 0; r < inner.size(); ++r) out[r] = outer[inner[r]];
  return composed;
}

void joiner::bring_up_to_date(std::vector<std::size_t> which) {
  const std::size_t now = steps_.size();
  // One walk down through the steps serves them all: latest anchor first.
  std::sort(which.begin(), which.end(), [this](std::size_t a, std::size_t b) {
    const std::size_t anchor_a = lineages_[a].anchor;
    const std::size_t anchor_b = lineages_[b].anchor;
    return anchor_a != anchor_b ? anchor_a > anchor_b : a < b;
  });
  which.erase(std::unique(which.begin(), which.end()), which.end());
  auto next = which.begin();
  // `walk` maps rows now to rows after step t; null: the same rows.
  std::shared_ptr<const row_map> walk;
  for (std::size_t t = now; next != which.end(); --t) {
    for (; next != which.end() && lineages_[*next].anchor == t; ++next) {
      lineage& l = lineages_[*next];
      if (walk) l.rows = l.rows ? compose(*l.rows, *walk) : walk;
      l.anchor = now;
    }
    if (next == which.end()) break;
    if (const auto& step = steps_[t - 1]) walk = walk ? compose(*step, *walk) : step;
  }
}

void joiner::clash(const matcher& keys, const table& right, std::size_t left_row,
                   std::size_t right_row, const operand_names& names) const {
  throw_clash({keys.clash_message(), keys.clash_column(), keys.clash_left_declared(),
               keys.clash_left().type_name(), keys.clash_right().type_name(), names.left,
               names.right, steps_.empty() ? first_source_ : nullptr, left_row, right.source,
               right_row});
}

row_pairs joiner::pair_rows(const table& right, const matcher& keys,
                            const operand_names& names) const {
  const std::size_t left_count = rows_;
  const std::size_t right_count = right.row_count();
  if (left_count == 0 || right_count == 0) {
    pair_collector none(0);
    none.finish(left_count);
    return none.take();
  }

  if (keys.left_keys.empty()) {
    // Every pair matches: with a clash, the first pair fails; without one,
    // the pairs are the product of the rows.
    if (keys.has_clash()) clash(keys, right, 0, 0, names);
    require_pairs(context_.budget, std::uint64_t{left_count} * right_count);
    row_map every_right(right_count);
    std::iota(every_right.begin(), every_right.end(), row_id{0});
    pair_collector pairs(left_count * right_count);
    for (std::size_t i = 0; i < left_count; ++i) pairs.add(i, every_right);
    pairs.finish(left_count);
    return pairs.take();
  }

  // Group the right rows by key, then probe with the left rows in order.
  if (partitioned_index::suits(keys, right_count)) {
    const partitioned_index index(keys, context_.hasher, right_count, context_.threads);
    // Windows are worth their cost from some hundred thousand rows on: four
    // chunks at least, so that a second thread has its share.
    return pair_through(index, std::min(partitioned_index::window_rows, (left_count + 3) / 4),
                        right, keys, names);
  }
  const hash_index index(keys, context_.hasher, right_count);
  return pair_through(index, (left_count + probe_chunks - 1) / probe_chunks, right, keys, names);
}

template <class Index>
row_pairs joiner::pair_through(const Index& index, std::size_t chunk_rows, const table& right,
                               const matcher& keys, const operand_names& names) const {
  const std::size_t left_count = rows_;
  bool two_threads =
      context_.threads >= 2 && left_count >= parallel_probe_rows && !keys.has_clash();
  // A left row matches at most the largest group. When that bound is too
  // much for the budget, count the pairs first, so that an oversized result
  // is refused before its memory is taken.
  std::uint64_t expected = left_count;
  const std::uint64_t bound = std::uint64_t{left_count} * index.largest_group();
  if (bound > max_rows || 2 * sizeof(row_id) * bound >= budget_check_bytes) {
    expected = count_pairs(index, right, keys, names);
    // A second thread holds its share of the pairs apart until the two
    // meet, up to all of them: probed by one thread, pairs that fit the
    // budget only once still fit.
    if (two_threads && !context_.budget.allows(2 * pair_bytes * expected)) two_threads = false;
    require_pairs(context_.budget, expected);
  }
  const auto collect = [&](typename Index::prober& prober, auto& pairs, std::size_t first,
                           std::size_t last) {
    prober.probe(first, last, [&](std::size_t i, std::span<const row_id> matched) {
      // With a clash, a matching pair is one that comparison fails on.
      if (keys.has_clash()) clash(keys, right, i, matched.front(), names);
      pairs.add(i, matched);
    });
    pairs.finish(last);
  };
  pair_collector pairs(expected);
  if (!two_threads) {
    typename Index::prober prober(index);
    collect(prober, pairs, 0, left_count);
    return pairs.take();
  }
  probe_in_two(index, chunk_rows, expected, pairs, collect);
  return pairs.take();
}

template <class Index>
std::uint64_t joiner::count_pairs(const Index& index, const table& right, const matcher& keys,
                                  const operand_names& names) const {
  std::uint64_t count = 0;
  typename Index::prober counter(index);
  counter.probe(0, rows_, [&](std::size_t i, std::span<const row_id> matched) {
    if (keys.has_clash()) clash(keys, right, i, matched.front(), names);
    count += matched.size();
  });
  check_row_count(count);
  return count;
}

template <class Index, class Collect>
void joiner::probe_in_two(const Index& index, std::size_t chunk_rows, std::uint64_t expected,
                          pair_collector& pairs, const Collect& collect) const {
  const std::size_t left_count = rows_;
  // Two threads probe the left rows in chunks: this one from the first
  // chunk up, into `pairs`, the other from the last chunk down, into
  // `later`, appended in order once they meet. They meet where their
  // speeds put them: split in fixed halves, one half took up to a third
  // longer than the other. With a clash the first
  // matching pair fails, so one thread probes: the error is that of the
  // first pair in order.
  const std::size_t chunk_count = (left_count + chunk_rows - 1) / chunk_rows;
  const auto chunk_start = [&](std::size_t c) { return std::min(left_count, c * chunk_rows); };
  std::mutex claims;
  std::size_t front = 0;           // chunks from `front` to `back` - 1
  std::size_t back = chunk_count;  // are not yet claimed
  const auto claim = [&](bool from_front) -> std::optional<std::size_t> {
    const std::lock_guard lock(claims);
    if (front == back) return std::nullopt;
    return from_front ? front++ : --back;
  };
  chunk_pairs later(expected);
  run_both(
      [&] {
        typename Index::prober prober(index);
        while (const auto c = claim(true)) {
          collect(prober, pairs, chunk_start(*c), chunk_start(*c + 1));
        }
      },
      [&] {
        typename Index::prober prober(index);
        while (const auto c = claim(false)) {
          later.start(chunk_start(*c));
          collect(prober, later, chunk_start(*c), chunk_start(*c + 1));
        }
      });
  later.append_to(pairs);
}

step_summary joiner::sizes(const table& right) const {
  step_summary summary;
  summary.left_has_columns = first_.column_count() > 0 || !added_.empty() || !right_only_.empty();
  summary.right_has_columns = right.column_count() > 0;
  summary.left_rows = rows_;
  summary.right_rows = right.row_count();
  return summary;
}

step_summary joiner::preview(const table& right) const {
  step_summary summary = sizes(right);
  for (const auto& [name, position] : right.index) {
    const auto last =
        std::lower_bound(right_only_.begin(), right_only_.end(), name,
                         [](const auto& entry, std::string_view n) { return entry.first < n; });
    const bool in_last_right = last != right_only_.end() && last->first == name;
    if (in_last_right || find_left(name)) {
      summary.key_count = 1;
      break;
    }
  }
  return summary;
}

step_summary joiner::join(const table& right, const operand_names& names) {
  step_summary summary = sizes(right);
  // The schema: from this step on, the last step's right-only columns are
  // left columns.
  for (auto& [name, ref] : right_only_) added_.add(name, std::move(ref));
  right_only_.clear();

  std::vector<std::pair<std::string_view, std::size_t>> new_names;
  const matcher keys = match(right, summary, new_names);
  const row_pairs pairs = pair_rows(right, keys, names);
  steps_.push_back(pairs.left_rows);
  rows_ = pairs.right_rows->size();
  project(right, pairs, new_names);
  summary.rows = rows_;
  return summary;
}

matcher joiner::match(const table& right, step_summary& summary,
                      std::vector<std::pair<std::string_view, std::size_t>>& new_names) {
  // The key columns are read through row maps that must be up to date:
  // find their lineages, once each.
  std::vector<bool> is_key_lineage(lineages_.size());
  std::vector<std::size_t> key_lineages;
  std::size_t common_count = 0;
  for (const auto& entry : right.index) {
    const std::optional<column_ref> found = find_left(entry.first);
    if (!found) continue;
    ++common_count;
    if (!is_key_lineage[found->lineage]) {
      is_key_lineage[found->lineage] = true;
      key_lineages.push_back(found->lineage);
    }
  }
  bring_up_to_date(std::move(key_lineages));

  // Match: the common columns in name order, the left ones read through
  // maps now up to date, and the clash rule (key_columns.h). Right-only names,
  // also in name order, are kept for the projection.
  matcher keys;
  keys.reserve(common_count);
  new_names.reserve(right.column_count() - common_count);
  for (const auto& [name, position] : right.index) {
    const std::optional<column_ref> found = find_left(name);
    if (!found) {
      new_names.emplace_back(name, position);
      continue;
    }
    if (summary.keys.size() < step_summary::keys_kept) summary.keys.push_back(name);
    if (!keys.has_clash()) {
      const column_slot left_slot{found->source, lineages_[found->lineage].rows};
      keys.add({name, column_view(left_slot), right.view(position), found->declared});
    }
  }
  summary.key_count = common_count;
  return keys;
}

void joiner::project(const table& right, const row_pairs& pairs,
                     std::span<const std::pair<std::string_view, std::size_t>> new_names) {
  // The new columns, one lineage per distinct row map of the right
  // operand. (Registering the table is the fold's: see join.cpp.)
  std::map<const row_map*, std::size_t> lineage_of;
  right_only_.reserve(new_names.size());
  for (const auto& [name, position] : new_names) {
    const column_slot& slot = right.column(position);
    auto found = lineage_of.find(slot.rows.get());
    if (found == lineage_of.end()) {
      auto rows = slot.rows ? compose(*slot.rows, *pairs.right_rows) : pairs.right_rows;
      found = lineage_of.emplace(slot.rows.get(), add_lineage(std::move(rows))).first;
    }
    right_only_.emplace_back(name, column_ref{slot.source, found->second, name.data()});
  }
}

void joiner::bring_all_up_to_date() {
  std::vector<std::size_t> all(lineages_.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  bring_up_to_date(std::move(all));
}

table joiner::result_table() {
  bring_all_up_to_date();
  table joined;
  const std::size_t count = first_.column_count() + added_.size() + right_only_.size();
  joined.columns.reserve(count);
  joined.index.reserve(count);
  const auto add = [&](std::string_view name, const column_ref& ref) {
    joined.add_column(name, ref.source, lineages_[ref.lineage].rows);
  };
  // The left part in name order: the first table's names merged with those
  // added since.
  auto next_first = first_.index.begin();
  const auto add_first_before = [&](const std::string_view* name) {
    for (; next_first != first_.index.end() && (!name || next_first->first < *name); ++next_first) {
      const column_slot& slot = first_.column(next_first->second);
      add(next_first->first,
          {slot.source, first_lineages_.at(slot.rows.get()), next_first->first.data()});
    }
  };
  added_.for_each([&](std::string_view name, const column_ref& ref) {
    add_first_before(&name);
    add(name, ref);
  });
  add_first_before(nullptr);
  for (const auto& [name, ref] : right_only_) add(name, ref);
  return joined;
}

}  // namespace natjoin
