// The build and stream phases of a fold (fold.h): a planned stretch
// (fold_plan.h), run a batch of the first table's rows at a
// time: each step probes its right operand's index with the joined rows of
// the step before, and the joined rows of the last step go straight to
// whoever writes them. What a run holds is the operands, one index per step
// and, per thread, buffers of a fixed number of joined rows per step: a
// left row with more matches than a buffer holds is taken in turns.
//
// A joined row after step k is kept as its row of operand k and the joined
// row of step k - 1 it extends, and, copied along, the rows of the earlier
// operands that several later steps compare on; the rows of an operand that
// one step alone compares on are found for that step by a walk up, and the
// rows of every operand are put together only for the rows handed on. A
// fold of k steps thus costs in proportion to k per joined row, not to k^2,
// and its buffers are sized to a fixed number of bytes, however long the
// join line.
//
// Joined rows come in the order of the first table's rows, then of each
// step's right rows: the order of the nested loop, left rows outside.
#ifndef NATJOIN_JOIN_JOINER_H_
#define NATJOIN_JOIN_JOINER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "join/fold_plan.h"
#include "join/hash_index.h"
#include "join/join_context.h"
#include "join/key_columns.h"
#include "join/key_hash.h"
#include "model/table.h"
#include "sys/error.h"
#include "sys/memory_budget.h"

namespace natjoin {

// An index refused by the run's budget, in the step that needed it: the
// fold names the step's operands.
class step_too_large : public too_large {
 public:
  step_too_large(std::size_t step, const char* what) noexcept : too_large("%s", what), step(step) {}
  std::size_t step;
};

class joiner {
 public:
  // Builds the index of every step over its right operand. Where the plan
  // has a type clash that rows can reach, first looks through the rows
  // that reach it, in order, for the first pair that agrees on the keys
  // before it: clash_meeting() then tells it; otherwise the rows stop at
  // that step, which gives none.
  // Requires: `plan` and the context's hash key outlive the pipeline.
  // Throws std::bad_alloc when memory runs out, step_too_large where the
  // budget refuses an index.
  joiner(const fold_plan& plan, const join_context& context);
  joiner(const joiner&) = delete;
  joiner& operator=(const joiner&) = delete;
  ~joiner();

  const fold_plan& plan() const { return plan_; }
  // The first pair of rows that reaches the plan's clash, if one does:
  // the fold fails there, and the row counts are those of every step
  // before it.
  const std::optional<clash_meeting>& meeting() const { return meeting_; }
  // Per column of a runner's joined(), whether its rows come in ascending
  // order: those of the first table.
  std::span<const bool> in_order() const { return {in_order_.get(), plan_.columns.size()}; }
  std::size_t first_rows() const { return plan_.operands.front()->row_count(); }

  // Whether step s gives each of its left rows one right row at most.
  // Requires: rows reach step s.
  bool meets_one_at_most(std::size_t s) const;

  // The rows each step was given and gave, over every run so far, for the
  // steps that see rows (those after are 0). 64 bits: a fold's joined rows
  // are bounded by nothing but time.
  std::vector<std::uint64_t> left_rows() const;
  std::vector<std::uint64_t> rows() const;
  // Counts the rows of every step afresh, producing no joined row.
  void count_all();

  // One thread's way through the pipeline: its buffers and its probes.
  class runner {
   public:
    // Joined rows are handed on `batch_rows` at a time at most (by default,
    // default_batch_rows), and no more than buffers of a fixed size hold.
    // Throws std::bad_alloc when memory runs out.
    explicit runner(const joiner& pipeline, std::size_t batch_rows = 0);
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;
    ~runner();

    // Joins the first table's rows [first, last) through every step, and
    // hands each batch of joined rows to `take`, with their count: they are
    // rows 0 to count - 1 of joined(), until `take` returns.
    void run(std::size_t first, std::size_t last, const std::function<void(std::size_t)>& take);
    // Counts the rows of every step for the first table's rows [first,
    // last), making none of the last step's.
    void count(std::size_t first, std::size_t last);

    // The joined table's columns over the batch handed to `take`, in the
    // order the plan shows them (its `columns` name them).
    std::span<const column_view> joined() const { return joined_; }
    // For the first `count` of the rows handed to `take` last, and each
    // level ks[i]: each row's joined row after step ks[i], numbered from
    // the first of the run (for level 0, its first table's row), in
    // out[i]. Requires: `ks` ascend, below the last level; run() is within
    // `take`.
    void level_rows(std::span<const std::size_t> ks, std::size_t count,
                    std::span<std::uint64_t* const> out);

   private:
    friend class joiner;  // which looks for the clash with a runner of its own

    struct matched_rows;
    struct level;
    // The rows of an operand whose column reads its rows through maps of
    // its own (a join so far held as references): for a level's `rows`,
    // `out` is the map of `node` over `from`, the rows the path gives
    // before it (`rows` itself at its start). Made before the rows are
    // probed or shown, each after those it reads.
    struct resolved {
      const row_path* node;
      std::shared_ptr<row_map> rows;
      const row_id* from;
      std::shared_ptr<row_map> out;
    };
    // The maps resolved for a level, in the order refresh() makes them, and
    // where each node over each level's rows is among them: a join so far
    // of many tables has as many maps, each looked up by its columns.
    struct resolved_maps {
      struct pair_hash {
        std::size_t operator()(const std::pair<const row_path*, const row_map*>& key) const {
          return std::hash<const void*>()(key.first) * 31 + std::hash<const void*>()(key.second);
        }
      };
      std::vector<resolved> made;
      std::unordered_map<std::pair<const row_path*, const row_map*>, std::size_t, pair_hash> at;
    };
    // The map that a column of `operand` read through `rows` needs: `rows`
    // itself, or one of `into` made through the column's own maps.
    std::shared_ptr<row_map> resolve(const column_slot& column,
                                     const std::shared_ptr<row_map>& rows,
                                     resolved_maps& into) const;
    std::shared_ptr<row_map> resolve(const row_path& node, const std::shared_ptr<row_map>& rows,
                                     resolved_maps& into) const;
    static void refresh(const resolved_maps& maps, std::size_t count);
    // Fills the maps of the operands level k fetches, for its rows.
    void fetch(std::size_t k);
    void walk(std::size_t first, std::size_t last, bool counting,
              const std::function<void(std::size_t)>& take);
    // Takes the joined rows of level k - 1 to step k: probes them.
    void begin(std::size_t k);
    // Fills level k with the next joined rows of step k; false when step k
    // has none left for the rows of level k - 1.
    bool fill(std::size_t k);
    // Puts together the rows of every operand the joined table shows, for
    // the first `count` joined rows of the last level.
    void assemble(std::size_t count);
    // Probes the last level's rows in the step of the clash; the first
    // that meets a right row, as (row of the join so far, right row).
    std::optional<std::pair<std::uint64_t, row_id>> probe_clash(std::size_t k);

    const joiner& pipeline_;
    std::size_t batch_rows_;
    // levels_[k]: the joined rows after step k (level 0: the first table's).
    std::vector<std::unique_ptr<level>> levels_;
    // The rows of each operand the joined table shows (null for the others).
    std::vector<std::shared_ptr<row_map>> shown_;
    resolved_maps shown_resolved_;
    row_map at_;    // assemble()'s rows, a level at a time
    row_map walk_;  // fetch()'s rows, a level at a time
    // The joined columns: views of the operands' columns through the maps
    // of shown_ and shown_resolved_, which stay where they are.
    std::vector<column_view> joined_;
    std::vector<std::uint64_t> left_rows_;
    std::vector<std::uint64_t> rows_;
    // Where the rows first reached the plan's clash (a runner that probes
    // its step: the one the pipeline runs first).
    std::optional<std::pair<std::uint64_t, row_id>> clash_at_;
  };

  // Larger batches make nothing faster, and take more memory for each
  // thread of a machine of many processors.
  static constexpr std::size_t default_batch_rows = std::size_t{1} << 12;
  // What the runners' buffers take at most together, one runner a thread,
  // unless a single joined row needs more: a fold of many steps then takes
  // no more memory on many processors than on one.
  static constexpr std::size_t buffer_bytes = std::size_t{4} << 20;

 private:
  struct step_index;

  // Which operands each level carries for the keys of the steps that have
  // an index.
  void plan_carried();
  void reset_counts();

  const fold_plan& plan_;
  std::size_t threads_;  // the runners there may be at once
  // The levels rows can reach: up to the first operand without rows, every
  // one when there is none.
  std::size_t depth_ = 1;
  // The steps' indexes: of every step that rows go through, and, while
  // the rows are looked through for it, of the step with the clash.
  std::vector<std::unique_ptr<step_index>> steps_;
  std::optional<clash_meeting> meeting_;
  // carried_[k]: the operands before k whose rows level k keeps for the
  // keys of later steps: those that several steps compare on. fetched_[k]:
  // those only the step that reads level k compares on, found there by one
  // walk up the levels, where carrying each through every level between
  // would cost, for a table that shares a column with every one before it,
  // the square of their number.
  std::vector<std::vector<std::size_t>> carried_;
  std::vector<std::vector<std::size_t>> fetched_;
  std::vector<bool> shown_;  // per operand: whether the joined table shows a column of it
  std::unique_ptr<bool[]> in_order_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> left_rows_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> rows_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOINER_H_
