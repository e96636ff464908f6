#include "join/fold.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "join/fold_warnings.h"
#include "join/joiner.h"
#include "model/row_map.h"
#include "sys/error.h"

namespace natjoin {
namespace {

// The hold phase for one stretch: the joined rows of `pipeline`, counted,
// as the join so far that later steps read as an operand. It reads the
// operands' columns through one row map for each map the joined columns
// read through, 4 bytes a row each. A join past max_rows or the budget is
// refused before its memory is taken; the refusal names the last step by
// `last_step`.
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
  // One map for each map the joined columns read through.
  std::vector<const row_id*> from;
  std::vector<std::shared_ptr<row_map>> to;
  std::vector<std::size_t> map_of(joined.size());
  for (std::size_t p = 0; p < joined.size(); ++p) {
    const row_id* const read_through = joined[p].row_map_data();
    const auto found = std::find(from.begin(), from.end(), read_through);
    map_of[p] = static_cast<std::size_t>(found - from.begin());
    if (found == from.end()) {
      from.push_back(read_through);
      to.push_back(std::make_shared<row_map>());
    }
  }
  try {
    check_row_count(total);
    const std::uint64_t bytes = total * sizeof(row_id) * to.size();
    budget.require(bytes, "the join so far");
  } catch (const too_large& e) {
    throw too_large("joining %s with %s: %s", last_step.left.c_str(), last_step.right.c_str(),
                    e.what());
  }
  for (const auto& map : to) map->reserve(total);
  if (total > 0) {
    runner.run(0, pipeline.first_rows(), [&](std::size_t count) {
      for (std::size_t m = 0; m < from.size(); ++m) {
        to[m]->insert(to[m]->end(), from[m], from[m] + count);
      }
    });
  }
  table held;
  for (std::size_t p = 0; p < joined.size(); ++p) {
    const operand_column at = plan.columns[p].second;
    held.add_column(plan.columns[p].first, plan.operands[at.operand]->column(at.position).source,
                    to[map_of[p]]);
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
