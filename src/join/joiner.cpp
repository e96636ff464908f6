#include "join/joiner.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_set>

#include "sys/error.h"
#include "text/characters.h"

namespace natjoin {

// A step's index over its right operand, and what its probes compare.
struct joiner::step_index {
  // The right operand's key columns (runners probe with left keys of
  // their own).
  matcher keys;
  // None: no common column, every right row matches. Held apart: a join
  // line of many tables has a step for each, most without one.
  std::unique_ptr<hash_index> index;
  row_map every_right;  // for a step without common columns
};

// The right rows a joined row matches in the next step. A single match,
// the commonest, is copied while the probe has its slot at hand, where
// reading it from the index later takes a second trip to memory (chain).
struct joiner::runner::matched_rows {
  const row_id* rows = nullptr;  // unless `count` is 1
  row_id count = 0;
  row_id only = 0;  // when `count` is 1

  static matched_rows of(std::span<const row_id> matched) {
    if (matched.size() == 1) return {nullptr, 1, matched.front()};
    return {matched.data(), static_cast<row_id>(matched.size()), 0};
  }
};

// One level of a runner: the joined rows after a step, and how the next
// step probes them.
struct joiner::runner::level {
  std::shared_ptr<row_map> own;  // the operand's row in each joined row
  row_map parent;                // the joined row of the level before
  // The rows of the operands in carried_[k], one map each, in that order,
  // and where each is copied from in the level before.
  std::vector<std::shared_ptr<row_map>> carried;
  std::vector<row_id*> carried_to;  // their data
  std::vector<const row_id*> carried_from;
  // The rows of the operands in fetched_[k], one map each, in that order.
  std::vector<std::shared_ptr<row_map>> fetched;
  // The next step's left key columns over these rows, its probes, and the
  // matches of each row once probed.
  resolved_maps key_rows;  // for key columns through maps of their own
  key_columns left_keys;
  std::optional<hash_index::prober> prober;
  std::vector<matched_rows> matches;

  // The joined rows held, and how far the next step has taken them: the
  // row, and how many of its matches.
  std::size_t count = 0;
  std::size_t row = 0;
  std::size_t done = 0;

  // The map of operand `t`'s rows here. Requires: t is this level's
  // operand, carried or fetched.
  const std::shared_ptr<row_map>& rows_of(std::size_t t, std::size_t k,
                                          const std::vector<std::size_t>& carried_here,
                                          const std::vector<std::size_t>& fetched_here) const {
    if (t == k) return own;
    const auto at = std::lower_bound(carried_here.begin(), carried_here.end(), t);
    if (at != carried_here.end() && *at == t) {
      return carried[static_cast<std::size_t>(at - carried_here.begin())];
    }
    const auto got = std::lower_bound(fetched_here.begin(), fetched_here.end(), t);
    return fetched[static_cast<std::size_t>(got - fetched_here.begin())];
  }
};

joiner::joiner(const fold_plan& plan, const join_context& context)
    : plan_(plan), threads_(std::max<std::size_t>(1, context.threads)) {
  // Rows go no further than the first operand without any: the steps from
  // there on give none, and need no index (nor runners a level).
  depth_ = 1;
  if (first_rows() > 0) {
    while (depth_ < plan.operands.size() && plan.operands[depth_]->row_count() > 0) ++depth_;
  }
  // Nor past the step with a clash: should no pair reach the clash, the step
  // gives no rows. Rows reach it where both of its operands have some.
  const bool reaches_clash = plan.clash && depth_ >= plan.clash->step + 2;
  if (plan.clash) depth_ = std::min(depth_, plan.clash->step + 1);
  const std::size_t indexed = depth_ - 1 + (reaches_clash ? 1 : 0);
  // Steps 1 to depth_ see rows, the last of them only to count them.
  const std::size_t counted = std::min(depth_, plan.steps.size());
  left_rows_ = std::make_unique<std::atomic<std::uint64_t>[]>(counted);
  rows_ = std::make_unique<std::atomic<std::uint64_t>[]>(counted);
  for (std::size_t s = 0; s < indexed; ++s) {
    const std::span<const operand_column> left_keys = left_keys_of(plan, s);
    const std::span<const std::uint32_t> right_keys = right_keys_of(plan, s);
    const table& right = *plan.operands[s + 1];
    auto built = std::make_unique<step_index>();
    // The index reads the right keys; runners probe with left keys of their
    // own, of the same kinds (a clash ends a step's keys).
    built->keys.right_keys.reserve(right_keys.size());
    for (const std::size_t position : right_keys) {
      built->keys.right_keys.push_back(right.view(position));
    }
    try {
      if (left_keys.empty()) {
        context.budget.require(sizeof(row_id) * right.row_count(), "the index of a join");
        built->every_right.resize(right.row_count());
        std::iota(built->every_right.begin(), built->every_right.end(), row_id{0});
      } else {
        built->index = std::make_unique<hash_index>(built->keys, context.hasher, context.budget,
                                                    right.row_count(), context.threads);
      }
    } catch (const too_large& e) {
      throw step_too_large(s, e.what());
    }
    steps_.push_back(std::move(built));
  }
  plan_carried();
  shown_.resize(plan.operands.size());
  in_order_ = std::make_unique<bool[]>(plan.columns.size());
  for (std::size_t p = 0; p < plan.columns.size(); ++p) {
    const operand_column& column = plan.columns[p].second;
    shown_[column.operand] = true;
    // The first table's rows come in order, unless it reads them through a
    // map of its own.
    in_order_[p] = column.operand == 0 && !plan.operands[0]->column(column.position).rows;
  }
  if (!reaches_clash) return;
  {
    runner looking(*this);
    looking.run(0, first_rows(), [](std::size_t) {});
    if (const auto& at = looking.clash_at_) {
      const fold_clash& clash = *plan.clash;
      const table& right = *plan.operands[clash.step + 1];
      meeting_ =
          clash_meeting{clash.message,       clash.column,
                        clash.left_declared, clash.left_type,
                        clash.right_type,    clash.left,
                        clash.right,         clash.step == 0 ? plan.operands[0]->source : nullptr,
                        at->first,           right.source,
                        at->second};
      return;
    }
  }
  // No pair reaches the clash: its step gives no rows, and needs no index.
  steps_.pop_back();
  plan_carried();
  reset_counts();
}

void joiner::plan_carried() {
  // Step s reads level s, where each operand it compares on must be: its
  // own (operand s), carried down to it from a level above, or fetched there
  // by one walk up the parents. Steps are planned in order, each the
  // cheaper way per row: carrying its operands costs a copy for each level
  // each of them has yet to come down, the walk one step for each level up
  // to the earliest. A table compared with one early table by every step
  // (a key that every table shares) has it carried, a copy a level; tables
  // that share every column of all before them walk once each, where
  // carrying each operand through every level would cost the square of
  // their number.
  carried_.assign(depth_, {});
  fetched_.assign(depth_, {});
  // The last level each operand is at, carried or fetched (its own first).
  std::vector<std::size_t> present_at(depth_);
  std::iota(present_at.begin(), present_at.end(), std::size_t{0});
  std::vector<std::size_t> far;
  for (std::size_t s = 0; s < steps_.size() && s < depth_; ++s) {
    far.clear();
    for (const operand_column& key : left_keys_of(plan_, s)) {
      if (present_at[key.operand] < s) far.push_back(key.operand);
    }
    if (far.empty()) continue;
    std::sort(far.begin(), far.end());
    far.erase(std::unique(far.begin(), far.end()), far.end());
    std::size_t carry_cost = 0;
    for (const std::size_t t : far) carry_cost += s - present_at[t];
    const std::size_t walk_cost = s - far.front();
    for (const std::size_t t : far) {
      if (carry_cost <= walk_cost) {
        for (std::size_t k = present_at[t] + 1; k <= s; ++k) carried_[k].push_back(t);
      } else {
        fetched_[s].push_back(t);
      }
      present_at[t] = s;
    }
  }
  // A level's operands in ascending order, as level::rows_of looks them up.
  for (std::vector<std::size_t>& here : carried_) std::sort(here.begin(), here.end());
}

joiner::~joiner() = default;

bool joiner::meets_one_at_most(std::size_t s) const {
  const step_index& step = *steps_[s];
  return step.index ? step.index->unique_keys() : step.every_right.size() <= 1;
}

std::vector<std::uint64_t> joiner::left_rows() const {
  std::vector<std::uint64_t> counts(std::min(depth_, plan_.steps.size()));
  for (std::size_t s = 0; s < counts.size(); ++s) counts[s] = left_rows_[s].load();
  return counts;
}

std::vector<std::uint64_t> joiner::rows() const {
  std::vector<std::uint64_t> counts(std::min(depth_, plan_.steps.size()));
  for (std::size_t s = 0; s < counts.size(); ++s) counts[s] = rows_[s].load();
  return counts;
}

void joiner::reset_counts() {
  for (std::size_t s = 0; s < std::min(depth_, plan_.steps.size()); ++s) {
    left_rows_[s].store(0);
    rows_[s].store(0);
  }
}

void joiner::count_all() {
  reset_counts();
  runner counter(*this);
  counter.count(0, first_rows());
}

std::shared_ptr<row_map> joiner::runner::resolve(const column_slot& column,
                                                 const std::shared_ptr<row_map>& rows,
                                                 resolved_maps& into) const {
  return column.rows ? resolve(*column.rows, rows, into) : rows;
}

std::shared_ptr<row_map> joiner::runner::resolve(const row_path& node,
                                                 const std::shared_ptr<row_map>& rows,
                                                 resolved_maps& into) const {
  const auto found = into.at.find({&node, rows.get()});
  if (found != into.at.end()) return into.made[found->second].out;
  // Columns of one held table share the start of their paths: each map of
  // it is read once a batch, however many columns read through it.
  const row_id* const from =
      node.before() ? resolve(*node.before(), rows, into)->data() : rows->data();
  auto out = std::make_shared<row_map>();
  out->resize(batch_rows_);
  into.at.emplace(std::pair{&node, rows.get()}, into.made.size());
  into.made.push_back({&node, rows, from, out});
  return out;
}

void joiner::runner::refresh(const resolved_maps& maps, std::size_t count) {
  for (const resolved& map : maps.made) {
    const row_id* const through = map.node->map().data();
    const row_id* const from = map.from;
    row_id* const out = map.out->data();
    for (std::size_t r = 0; r < count; ++r) out[r] = through[from[r]];
  }
}

joiner::runner::runner(const joiner& pipeline, std::size_t batch_rows)
    : pipeline_(pipeline),
      batch_rows_(batch_rows),
      left_rows_(std::min(pipeline.depth_, pipeline.plan_.steps.size())),
      rows_(std::min(pipeline.depth_, pipeline.plan_.steps.size())) {
  const fold_plan& plan = pipeline.plan_;
  const std::size_t levels = pipeline.depth_;
  const bool whole = levels == plan.operands.size();
  // A joined row's bytes over every level: its own row, its parent, what it
  // carries, its matches; and the rows of the operands shown.
  std::size_t row_bytes = 0;
  for (std::size_t k = 0; k < levels; ++k) {
    row_bytes += 2 * sizeof(row_id) +
                 sizeof(row_id) * (pipeline.carried_[k].size() + pipeline.fetched_[k].size()) +
                 sizeof(matched_rows) + (whole && pipeline.shown_[k] ? sizeof(row_id) : 0);
  }
  row_bytes += (whole ? 2 : 1) * sizeof(row_id);  // the rows assemble() and fetch() walk up
  // And a row of each map resolve() makes: one for each map of a path that
  // the columns shown, and each level's key columns, read through (a join
  // so far of many tables held has as many).
  std::unordered_set<const row_path*> seen;
  const auto count_paths = [&seen](const column_slot& column) {
    std::size_t added = 0;
    for (const row_path* node = column.rows; node != nullptr && seen.insert(node).second;
         node = node->before().get()) {
      ++added;
    }
    return added;
  };
  for (std::size_t k = 0; k < levels && k < pipeline.steps_.size(); ++k) {
    seen.clear();
    for (const operand_column& key : left_keys_of(plan, k))
      row_bytes += sizeof(row_id) * count_paths(plan.operands[key.operand]->column(key.position));
  }
  seen.clear();
  for (const auto& [name, at] : plan.columns) {
    if (whole && pipeline.shown_[at.operand])
      row_bytes += sizeof(row_id) * count_paths(plan.operands[at.operand]->column(at.position));
  }
  batch_rows_ = std::clamp<std::size_t>(buffer_bytes / pipeline.threads_ / row_bytes, 1,
                                        batch_rows_ == 0 ? default_batch_rows : batch_rows_);
  const auto make_rows = [this] {
    auto rows = std::make_shared<row_map>();
    rows->resize(batch_rows_);  // fixed: views read through its data
    return rows;
  };
  for (std::size_t k = 0; k < levels; ++k) {
    auto made = std::make_unique<level>();
    made->own = make_rows();
    if (k > 0) made->parent.resize(batch_rows_);
    for (const std::size_t t : pipeline.carried_[k]) {
      made->carried.push_back(make_rows());
      made->carried_to.push_back(made->carried.back()->data());
      // Copied from the level before, which is made already.
      made->carried_from.push_back(
          levels_[k - 1]
              ->rows_of(t, k - 1, pipeline.carried_[k - 1], pipeline.fetched_[k - 1])
              ->data());
    }
    for (std::size_t f = 0; f < pipeline.fetched_[k].size(); ++f) {
      made->fetched.push_back(make_rows());
    }
    if (k < pipeline.steps_.size()) {
      for (const operand_column& key : left_keys_of(plan, k)) {
        const column_slot& column = plan.operands[key.operand]->column(key.position);
        made->left_keys.emplace_back(
            *column.source,
            resolve(column,
                    made->rows_of(key.operand, k, pipeline.carried_[k], pipeline.fetched_[k]),
                    made->key_rows)
                ->data());
      }
      // The first table's rows come in order; those of the others, at random.
      const std::span<const operand_column> keys = left_keys_of(plan, k);
      const bool scattered = std::any_of(keys.begin(), keys.end(),
                                         [](const operand_column& key) { return key.operand > 0; });
      if (const auto& index = pipeline.steps_[k]->index)
        made->prober.emplace(*index, made->left_keys, scattered);
      made->matches.resize(batch_rows_);
    }
    levels_.push_back(std::move(made));
  }
  // Rows are shown only where they reach the last operand.
  if (whole) at_.resize(batch_rows_);
  walk_.resize(batch_rows_);
  shown_.resize(plan.operands.size());
  for (std::size_t t = 0; t < levels && whole; ++t) {
    if (pipeline.shown_[t]) shown_[t] = make_rows();
  }
  joined_.reserve(plan.columns.size());
  for (const auto& [name, at] : plan.columns) {
    const column_slot& column = plan.operands[at.operand]->column(at.position);
    joined_.emplace_back(*column.source,
                         shown_[at.operand]
                             ? resolve(column, shown_[at.operand], shown_resolved_)->data()
                             : nullptr);
  }
}

joiner::runner::~runner() = default;

void joiner::runner::run(std::size_t first, std::size_t last,
                         const std::function<void(std::size_t)>& take) {
  walk(first, last, false, take);
}

void joiner::runner::count(std::size_t first, std::size_t last) {
  walk(first, last, true, [](std::size_t) {});
}

void joiner::runner::walk(std::size_t first, std::size_t last, bool counting,
                          const std::function<void(std::size_t)>& take) {
  std::fill(left_rows_.begin(), left_rows_.end(), 0);
  std::fill(rows_.begin(), rows_.end(), 0);
  row_map& firsts = *levels_.front()->own;
  for (std::size_t start = first; start < last; start += batch_rows_) {
    const std::size_t count = std::min(batch_rows_, last - start);
    std::iota(firsts.begin(), firsts.begin() + static_cast<std::ptrdiff_t>(count),
              static_cast<row_id>(start));
    levels_.front()->count = count;
    // Depth first, a level's rows through every step below before the
    // level takes more: the order of the joined rows, in buffers of a fixed
    // size, and a loop rather than a recursion, however long the join line.
    const std::size_t depth = levels_.size();
    const bool whole = depth == pipeline_.plan_.operands.size();
    if (depth > 1) begin(1);
    for (std::size_t k = 1; k > 0;) {
      if (k == depth) {
        if (whole) {
          assemble(levels_[k - 1]->count);
          take(levels_[k - 1]->count);
        } else if (k - 1 < pipeline_.steps_.size() && !clash_at_) {
          // On to the end all the same: the warnings of the steps before
          // tell their rows.
          clash_at_ = probe_clash(k);
        } else {
          left_rows_[k - 1] += levels_[k - 1]->count;  // into an operand without rows
        }
        --k;
      } else if (counting && whole && k + 1 == depth) {
        // The last step's rows are only counted: its matches, not made.
        const level& in = *levels_[k - 1];
        std::uint64_t made = 0;
        for (std::size_t r = 0; r < in.count; ++r) made += in.matches[r].count;
        rows_[k - 1] += made;
        --k;
      } else if (fill(k)) {
        ++k;
        if (k < depth) begin(k);
      } else {
        --k;
      }
    }
  }
  for (std::size_t s = 0; s < left_rows_.size(); ++s) {
    pipeline_.left_rows_[s].fetch_add(left_rows_[s], std::memory_order_relaxed);
    pipeline_.rows_[s].fetch_add(rows_[s], std::memory_order_relaxed);
  }
}

std::optional<std::pair<std::uint64_t, row_id>> joiner::runner::probe_clash(std::size_t k) {
  const std::uint64_t before = left_rows_[k - 1];  // the rows of the join so far up to here
  begin(k);
  const level& in = *levels_[k - 1];
  for (std::size_t r = 0; r < in.count; ++r) {
    const matched_rows& matched = in.matches[r];
    if (matched.count == 0) continue;
    return std::pair{before + r, matched.count == 1 ? matched.only : matched.rows[0]};
  }
  return std::nullopt;
}

void joiner::runner::fetch(std::size_t k) {
  const std::vector<std::size_t>& wanted = pipeline_.fetched_[k];
  if (wanted.empty()) return;
  level& here = *levels_[k];
  const std::size_t count = here.count;
  // Up from level k through the parents: `at` holds each row's row at level
  // j, and the operand of level j is fetched there.
  row_id* const at = walk_.data();
  std::iota(at, at + count, row_id{0});
  std::size_t next = wanted.size();
  for (std::size_t j = k;; --j) {
    const level& through = *levels_[j];
    const row_id* const own = through.own->data();
    for (; next > 0 && wanted[next - 1] == j; --next) {
      row_id* const to = here.fetched[next - 1]->data();
      for (std::size_t r = 0; r < count; ++r) to[r] = own[at[r]];
    }
    if (next == 0) return;
    const row_id* const parent = through.parent.data();
    for (std::size_t r = 0; r < count; ++r) at[r] = parent[at[r]];
  }
}

void joiner::runner::begin(std::size_t k) {
  level& in = *levels_[k - 1];
  const std::size_t count = in.count;
  left_rows_[k - 1] += count;
  in.row = 0;
  in.done = 0;
  fetch(k - 1);
  refresh(in.key_rows, count);
  if (in.prober) {
    std::fill(in.matches.begin(), in.matches.begin() + static_cast<std::ptrdiff_t>(count),
              matched_rows{});
    in.prober->probe(0, count, [&in](std::size_t r, std::span<const row_id> matched) {
      in.matches[r] = matched_rows::of(matched);
    });
  } else {
    std::fill(in.matches.begin(), in.matches.begin() + static_cast<std::ptrdiff_t>(count),
              matched_rows::of(pipeline_.steps_[k - 1]->every_right));
  }
}

bool joiner::runner::fill(std::size_t k) {
  level& in = *levels_[k - 1];
  level& out = *levels_[k];
  const std::vector<const row_id*>& sources = out.carried_from;
  const std::vector<row_id*>& carried = out.carried_to;
  row_id* const parents = out.parent.data();
  row_id* const owns = out.own->data();
  std::size_t filled = 0;
  // Each row with its matches, in order, until the buffer is full.
  for (; in.row < in.count && filled < batch_rows_; ++in.row, in.done = 0) {
    const std::size_t r = in.row;
    const matched_rows& matched = in.matches[r];
    if (matched.count == 1) {
      // The commonest, a lookup through a key: one joined row.
      parents[filled] = static_cast<row_id>(r);
      for (std::size_t c = 0; c < sources.size(); ++c) carried[c][filled] = sources[c][r];
      owns[filled++] = matched.only;
      continue;
    }
    const std::size_t n = std::min(batch_rows_ - filled, matched.count - in.done);
    std::fill_n(parents + filled, n, static_cast<row_id>(r));
    for (std::size_t c = 0; c < sources.size(); ++c) {
      std::fill_n(carried[c] + filled, n, sources[c][r]);
    }
    std::copy_n(matched.rows + in.done, n, owns + filled);
    filled += n;
    in.done += n;
    if (in.done < matched.count) break;  // the buffer is full within this row's matches
  }
  if (filled == 0) return false;
  out.count = filled;
  rows_[k - 1] += filled;
  return true;
}

void joiner::runner::level_rows(std::span<const std::size_t> ks, std::size_t count,
                                std::span<std::uint64_t* const> out) {
  if (ks.empty()) return;
  // Up from the last level through the parents, once, as assemble() walks:
  // `at` holds each row's row at level j.
  const std::size_t last = levels_.size() - 1;
  row_id* const at = walk_.data();
  const row_id* const parents = levels_[last]->parent.data();
  std::copy(parents, parents + count, at);
  for (std::size_t i = ks.size(), j = last - 1; i > 0; --j) {
    if (j == ks[i - 1]) {
      --i;
      std::uint64_t* const to = out[i];
      if (j == 0) {
        const row_id* const own = levels_.front()->own->data();
        for (std::size_t r = 0; r < count; ++r) to[r] = own[at[r]];
        break;
      }
      // Level j's buffer holds the last of the rows step j has made so far.
      const std::uint64_t first = rows_[j - 1] - levels_[j]->count;
      for (std::size_t r = 0; r < count; ++r) to[r] = first + at[r];
      if (i == 0) break;
    }
    const row_id* const parent = levels_[j]->parent.data();
    for (std::size_t r = 0; r < count; ++r) at[r] = parent[at[r]];
  }
}

void joiner::runner::assemble(std::size_t count) {
  // A level at a time, from the last up: `at` holds each joined row's row
  // at level k, found through the parents of the levels below.
  row_id* const at = at_.data();
  const auto end = static_cast<std::ptrdiff_t>(count);
  for (std::size_t k = levels_.size() - 1;; --k) {
    const level& here = *levels_[k];
    const row_id* const own = here.own->data();
    const bool last = k + 1 == levels_.size();  // at: the rows themselves
    if (shown_[k]) {
      row_id* const shown = shown_[k]->data();
      if (last) {
        std::copy(own, own + end, shown);
      } else {
        for (std::size_t r = 0; r < count; ++r) shown[r] = own[at[r]];
      }
    }
    if (k == 0) {
      refresh(shown_resolved_, count);
      break;
    }
    const row_id* const parent = here.parent.data();
    if (last) {
      std::copy(parent, parent + end, at);
    } else {
      for (std::size_t r = 0; r < count; ++r) at[r] = parent[at[r]];
    }
  }
}

}  // namespace natjoin
