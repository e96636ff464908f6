#include "join/fold.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "join/fold_warnings.h"
#include "join/joiner.h"
#include "model/row_map.h"
#include "sys/error.h"

namespace natjoin {
namespace {

// A join so far is held as a chain of checkpoints: levels of its stretch
// (the joined rows after a step), the last level last. A checkpoint keeps
// each of its rows that reaches the last level once: its rows of the maps
// the joined columns read through, for the operands since the checkpoint
// before, and where there is one, its row there. Rows that multiply keep
// the earlier operands' rows once for many rows; steps that keep rows one
// to one are kept flat, as wide as their maps.
struct checkpoint {
  std::size_t level;
  std::size_t first_map, end_map;  // the maps it keeps, of `from` in hold_join
  bool points_back;                // whether it keeps its row in the one before
  std::uint64_t rows;              // at most: those of its level that reach the last
};

// A column of a held join so far is read through one map for each
// checkpoint of the chain up to its own: at most this many. More would
// save little (a few percent of the bytes where each step doubles the rows)
// and cost a load each for every value read at random.
inline constexpr std::size_t longest_chain = 4;

// The chain of longest_chain checkpoints at most that holds the fewest
// bytes, for levels of `level_rows` rows whose operands' maps end before
// `maps_before[k + 1]` (a prefix count). A checkpoint at level c after one
// at p costs 4 bytes a row for each map of the operands p + 1 to c and one
// back, plus the cost of p's chain, one checkpoint shorter: over every p,
// the least of a set of lines in c's rows, kept as their lower hull, so a
// join line of a million tables is planned in time n log n.
std::vector<checkpoint> cheapest_chain(std::span<const std::uint64_t> level_rows,
                                       std::span<const std::size_t> maps_before) {
  const std::size_t levels = level_rows.size();
  // A checkpoint's rows each reach every later level: at most the fewest of these.
  std::vector<std::uint64_t> kept(levels);
  for (std::size_t c = levels; c-- > 0;)
    kept[c] = c + 1 == levels ? level_rows[c] : std::min(level_rows[c], kept[c + 1]);
  struct line {
    double slope, intercept;
    std::ptrdiff_t from;  // the checkpoint before, or -1 for none
    double at(double x) const { return intercept + slope * x; }
  };
  // before[d][c]: the checkpoint before c in the cheapest chain of d + 1
  // checkpoints at most that ends at c; cost[c], its bytes, for the layer d
  // being planned, and shorter[c] for the one before.
  std::vector<std::vector<std::ptrdiff_t>> before(longest_chain,
                                                  std::vector<std::ptrdiff_t>(levels, -1));
  std::vector<double> cost(levels), shorter(levels);
  for (std::size_t c = 0; c < levels; ++c)
    cost[c] = 4 * static_cast<double>(kept[c]) * static_cast<double>(maps_before[c + 1]);
  for (std::size_t d = 1; d < longest_chain; ++d) {
    shorter.swap(cost);
    std::vector<line> hull = {{0, 0, -1}};  // no checkpoint before: 4 bytes a map a row
    for (std::size_t c = 0; c < levels; ++c) {
      const auto x = static_cast<double>(kept[c]);
      std::size_t lo = 0;
      for (std::size_t hi = hull.size() - 1; lo < hi;) {
        const std::size_t mid = (lo + hi) / 2;
        if (hull[mid].at(x) <= hull[mid + 1].at(x)) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      before[d][c] = hull[lo].from;
      const auto maps = static_cast<double>(maps_before[c + 1]);
      cost[c] = hull[lo].at(x) + 4 * x * maps;
      if (maps_before[c + 1] == 0) continue;  // nothing to point back to
      // Slopes fall as maps accumulate; a line at or above the last of one
      // slope is never the least.
      const line added{4 * (1 - maps), shorter[c], static_cast<std::ptrdiff_t>(c)};
      if (added.slope == hull.back().slope) {
        if (added.intercept >= hull.back().intercept) continue;
        hull.pop_back();
      }
      const auto useless = [](const line& a, const line& b, const line& c) {
        return (c.intercept - a.intercept) * (a.slope - b.slope) <=
               (b.intercept - a.intercept) * (a.slope - c.slope);
      };
      while (hull.size() >= 2 && useless(hull[hull.size() - 2], hull.back(), added)) {
        hull.pop_back();
      }
      hull.push_back(added);
    }
  }
  std::vector<checkpoint> chain;
  auto c = static_cast<std::ptrdiff_t>(levels - 1);
  for (std::size_t d = longest_chain; c >= 0 && d-- > 0;) {
    const auto level = static_cast<std::size_t>(c);
    const std::ptrdiff_t from = before[d][level];
    chain.push_back({level, from < 0 ? 0 : maps_before[static_cast<std::size_t>(from) + 1],
                     maps_before[level + 1], from >= 0, kept[level]});
    c = from;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The hold phase for one stretch: the joined rows of `pipeline`, counted,
// as the join so far that later steps read as an operand, kept as the
// cheapest chain of checkpoints over the maps its joined columns read
// through. A join past max_rows or the budget is refused before its memory
// is taken; the refusal names the last step by `last_step`.
// Throws std::bad_alloc when memory runs out, too_large for a refusal.
table hold_join(const joiner& pipeline, const memory_budget& budget,
                const operand_names& last_step) {
  const fold_plan& plan = pipeline.plan();
  const std::vector<std::uint64_t> rows = pipeline.rows();
  // Rows reach the end only where every step gives some.
  const std::uint64_t total = plan.steps.empty()                 ? pipeline.first_rows()
                              : rows.size() == plan.steps.size() ? rows.back()
                                                                 : 0;
  joiner::runner runner(pipeline);
  const std::span<const column_view> joined = runner.joined();
  const std::size_t levels = plan.operands.size();
  // The level whose rows tell each operand's: its own, or, for a table
  // that a step meets one row of at most, the latest that its keys' rows
  // are told by (the first for none): a lookup of a row of the first table
  // is kept once for that row, however many rows later tables make of it.
  std::vector<std::size_t> told_by(levels);
  for (std::size_t t = 1; t < levels; ++t) {
    told_by[t] = t;
    if (total == 0 || !pipeline.meets_one_at_most(t - 1)) continue;
    told_by[t] = 0;
    for (const operand_column& key : left_keys_of(plan, t - 1))
      told_by[t] = std::max(told_by[t], told_by[key.operand]);
  }
  // The maps the joined columns read through, by the level that tells
  // them: one for a table read, one for each of a join so far's.
  std::vector<std::size_t> by_level(joined.size());
  std::iota(by_level.begin(), by_level.end(), std::size_t{0});
  const auto level_of = [&](std::size_t p) { return told_by[plan.columns[p].second.operand]; };
  std::stable_sort(by_level.begin(), by_level.end(),
                   [&](std::size_t a, std::size_t b) { return level_of(a) < level_of(b); });
  std::vector<const row_id*> from;
  std::unordered_map<const row_id*, std::size_t> number_of;
  std::vector<std::size_t> map_of(joined.size());
  std::vector<std::size_t> maps_before(levels + 1);
  for (const std::size_t p : by_level) {
    const auto [found, added] = number_of.try_emplace(joined[p].row_map_data(), from.size());
    if (added) from.push_back(found->first);
    map_of[p] = found->second;
    maps_before[level_of(p) + 1] = from.size();
  }
  for (std::size_t k = 1; k <= levels; ++k)
    maps_before[k] = std::max(maps_before[k], maps_before[k - 1]);
  std::vector<std::uint64_t> level_rows(levels, total);
  if (total > 0) {
    level_rows.front() = pipeline.first_rows();
    std::copy(rows.begin(), rows.end(), level_rows.begin() + 1);
  }
  const std::vector<checkpoint> chain = cheapest_chain(level_rows, maps_before);
  try {
    check_row_count(total);
    std::uint64_t bytes = 0;
    for (const checkpoint& at : chain)
      bytes += at.rows * sizeof(row_id) * (at.end_map - at.first_map + (at.points_back ? 1 : 0));
    budget.require(bytes, "the join so far");
  } catch (const too_large& e) {
    throw too_large("joining %s with %s: %s", last_step.left.c_str(), last_step.right.c_str(),
                    e.what());
  }
  // Each checkpoint's maps, and its rows back.
  std::vector<std::shared_ptr<row_map>> to(from.size());
  std::vector<std::shared_ptr<row_map>> back(chain.size());
  const auto made = [](std::uint64_t rows) {
    auto map = std::make_shared<row_map>();
    map->reserve(rows);
    return map;
  };
  for (std::size_t j = 0; j < chain.size(); ++j) {
    for (std::size_t m = chain[j].first_map; m < chain[j].end_map; ++m) to[m] = made(chain[j].rows);
    if (chain[j].points_back) back[j] = made(chain[j].rows);
  }
  if (total > 0) {
    // The levels before the last, and each row's joined row at each.
    const std::size_t earlier = chain.size() - 1;
    std::vector<std::size_t> ks(earlier);
    for (std::size_t j = 0; j < earlier; ++j) ks[j] = chain[j].level;
    std::vector<std::vector<std::uint64_t>> ids(earlier);
    std::vector<std::uint64_t*> ids_data(earlier);
    std::vector<std::uint64_t> last(earlier, UINT64_MAX);  // each checkpoint's last row kept
    std::vector<row_id> place, next_place;  // each row's place in the checkpoint before
    runner.run(0, pipeline.first_rows(), [&](std::size_t count) {
      for (std::size_t j = 0; j < earlier; ++j) {
        ids[j].resize(count);
        ids_data[j] = ids[j].data();
      }
      runner.level_rows(ks, count, ids_data);
      // A row of an earlier checkpoint is kept where the first of its rows
      // at the last level comes.
      for (std::size_t j = 0; j < earlier; ++j) {
        const checkpoint& at = chain[j];
        const row_map& kept = at.end_map > at.first_map ? *to[at.first_map] : *back[j];
        next_place.resize(count);
        for (std::size_t r = 0; r < count; ++r) {
          if (ids[j][r] != last[j]) {
            last[j] = ids[j][r];
            for (std::size_t m = at.first_map; m < at.end_map; ++m) to[m]->push_back(from[m][r]);
            if (at.points_back) back[j]->push_back(place[r]);
          }
          next_place[r] = static_cast<row_id>(kept.size() - 1);
        }
        place.swap(next_place);
      }
      const checkpoint& at = chain.back();  // the last level: every row its own
      for (std::size_t m = at.first_map; m < at.end_map; ++m)
        to[m]->insert(to[m]->end(), from[m], from[m] + count);
      if (at.points_back) back[earlier]->insert(back[earlier]->end(), place.begin(), place.end());
    });
  }
  // The path from the held rows to each checkpoint's, and through its maps.
  std::vector<std::shared_ptr<const row_path>> to_checkpoint(chain.size());
  for (std::size_t j = chain.size() - 1; j-- > 0;)
    to_checkpoint[j] = std::make_shared<const row_path>(to_checkpoint[j + 1], back[j + 1]);
  std::vector<std::shared_ptr<const row_path>> paths(from.size());
  for (std::size_t j = 0; j < chain.size(); ++j) {
    for (std::size_t m = chain[j].first_map; m < chain[j].end_map; ++m)
      paths[m] = std::make_shared<const row_path>(to_checkpoint[j], to[m]);
  }
  table held;
  std::unordered_set<const table*> kept;
  for (const table* operand : plan.operands) {
    if (kept.insert(operand).second) held.keep_all_of(*operand);
  }
  for (const std::shared_ptr<const row_path>& path : paths) held.keep(path);
  held.columns.reserve(joined.size());
  held.index.reserve(joined.size());
  for (std::size_t p = 0; p < joined.size(); ++p) {
    const operand_column at = plan.columns[p].second;
    held.add_column(
        plan.columns[p].first,
        column_slot{plan.operands[at.operand]->column(at.position).source, paths[map_of[p]].get()});
  }
  return held;
}

// The clash phase: throws the error of the pair of rows that reaches the
// clash of the pipeline's plan, if one does, after the warnings of the
// steps before.
void fail_on_clash(const joiner& pipeline, const join_line& line, warnings& warned) {
  if (const std::optional<clash_meeting>& meeting = pipeline.meeting()) {
    natjoin::add_warnings(pipeline.plan(), line, pipeline.left_rows(), pipeline.rows(), warned,
                          pipeline.plan().clash->step);
    throw_clash(*meeting);
  }
}

}  // namespace

struct fold::stream {
  stream(const fold_plan& plan, const join_context& context) : pipeline(plan, context) {}

  joiner pipeline;
  std::vector<std::unique_ptr<joiner::runner>> readers;
};

namespace {

// The joiner of `stretch`, whose refusal by the budget names its step.
template <class Make>
auto built_naming_the_step(const fold_plan& stretch, const join_line& line, Make make) {
  try {
    return make();
  } catch (const step_too_large& e) {
    const operand_names names = step_operands(line, stretch.first + e.step + 1);
    throw too_large("joining %s with %s: %s", names.left.c_str(), names.right.c_str(), e.what());
  }
}

}  // namespace

fold::fold(const tables& registry, const join_line& line, const join_context& context,
           warnings& warned)
    : line_(line) {
  std::size_t from = 0;
  for (const std::size_t cut : fold_cuts(line)) {
    std::unique_ptr<table> next;
    {
      const fold_plan stretch = plan_fold(registry, line, from, cut, so_far_.get());
      const std::unique_ptr<joiner> built = built_naming_the_step(
          stretch, line, [&] { return std::make_unique<joiner>(stretch, context); });
      joiner& pipeline = *built;
      fail_on_clash(pipeline, line, warned);
      pipeline.count_all();
      natjoin::add_warnings(stretch, line, pipeline.left_rows(), pipeline.rows(), warned);
      next = std::make_unique<table>(
          hold_join(pipeline, context.budget, step_operands(line, cut - 1)));
    }
    so_far_ = std::move(next);  // after the pipeline that read the one before
    from = cut - 1;
  }
  plan_ = plan_fold(registry, line, from, SIZE_MAX, so_far_.get());
  stream_ =
      built_naming_the_step(plan_, line, [&] { return std::make_unique<stream>(plan_, context); });
  fail_on_clash(stream_->pipeline, line, warned);
}

fold::~fold() = default;

void fold::add_warnings(warnings& warned) const {
  const joiner& pipeline = stream_->pipeline;
  natjoin::add_warnings(plan_, line_, pipeline.left_rows(), pipeline.rows(), warned);
}

void fold::add_name_warnings(warnings& warned) const {
  natjoin::add_name_warnings(plan_, line_, warned);
}

void fold::count_rows() { stream_->pipeline.count_all(); }

std::size_t fold::sources() const { return stream_->pipeline.first_rows(); }

std::span<const bool> fold::in_order() const { return stream_->pipeline.in_order(); }

std::size_t fold::row_bytes_guess() const {
  // Texts at the median length of a few of their values, not at their
  // declared width, which nothing enforces (char(2000000000) may hold a
  // byte): a sample of 64 values a column at most, 2^16 in all; a median,
  // so that one long text does not make every piece a row.
  const std::size_t columns = plan_.columns.size();
  const std::size_t per_column =
      std::clamp<std::size_t>((std::size_t{1} << 16) / std::max<std::size_t>(columns, 1), 1, 64);
  std::size_t bytes = 1;
  for (const auto& [name, at] : plan_.columns) {
    bytes += 1;  // the comma or the line feed
    const table& operand = *plan_.operands[at.operand];
    const column_view column = operand.view(at.position);
    if (!column.is_string()) {
      bytes += 7;
      continue;
    }
    const std::size_t rows = operand.row_count();
    std::array<std::size_t, 64> lengths{};
    const std::size_t sampled = std::min(rows, per_column);
    for (std::size_t k = 0; k < sampled; ++k)
      lengths[k] = column.string_at(k * rows / sampled).size();
    std::nth_element(lengths.begin(), lengths.begin() + sampled / 2, lengths.begin() + sampled);
    bytes += 2 + (sampled == 0 ? 0 : lengths[sampled / 2]);
  }
  return bytes;
}

void fold::make_readers(std::size_t count) {
  while (stream_->readers.size() < std::max<std::size_t>(count, 1)) {
    stream_->readers.push_back(std::make_unique<joiner::runner>(stream_->pipeline));
  }
}

std::size_t fold::readers() const { return stream_->readers.size(); }

std::span<const column_view> fold::columns(std::size_t reader) const {
  return stream_->readers[reader]->joined();
}

void fold::read(std::size_t reader, std::size_t first, std::size_t last,
                const std::function<void(std::size_t)>& take) {
  stream_->readers[reader]->run(first, last, take);
}

std::int64_t fold::rows_made() const {
  const std::vector<std::uint64_t> joined = stream_->pipeline.rows();
  return joined.empty() ? -1 : static_cast<std::int64_t>(joined.back());
}

std::uint64_t fold::sources_read() const {
  const std::vector<std::uint64_t> taken = stream_->pipeline.left_rows();
  return taken.empty() ? 0 : taken.front();
}

}  // namespace natjoin
