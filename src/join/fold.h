// The fold of a join line: from the tables read to the joined rows, read
// by whoever writes them. Its phases, in order:
//
//   cut     the line is cut before each name of the join so far ("result"
//           from the third name on: fold_cuts);
//   hold    each stretch before the last cut is folded and held as the
//           join so far that the next one reads (hold_join);
//   plan    the last stretch is planned from the tables' columns alone
//           (plan_fold);
//   build   each step's index is built over its right operand (joiner);
//   clash   where the plan has a type clash, the rows that reach it are
//           looked through, and the first pair that does fails the fold;
//   stream  the joined rows are made as they are read (row_stream), a
//           stretch of the first table's rows at a time, each thread
//           through a runner of its own.
//
// The warnings of the fold are those of fold_warnings.h: of its names as
// they are met, and of its steps once their rows are counted.
#ifndef NATJOIN_JOIN_FOLD_H_
#define NATJOIN_JOIN_FOLD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "join/fold_plan.h"
#include "join/join_context.h"
#include "model/join_line.h"
#include "model/row_stream.h"
#include "model/table.h"
#include "sys/warnings.h"

namespace natjoin {

class fold final : public row_stream {
 public:
  // Runs the phases before the stream: cut, hold, plan, build and clash,
  // adding the warnings of every stretch held to `warned`.
  // Requires: `registry` and `line` outlive the fold and do not change.
  // Throws the clash's error (after the warnings of the steps before it),
  // too_large for a join so far past the budget, std::bad_alloc when
  // memory runs out.
  fold(const tables& registry, const join_line& line, const join_context& context,
       warnings& warned);
  fold(const fold&) = delete;
  fold& operator=(const fold&) = delete;
  ~fold() override;

  const fold_plan& plan() const { return plan_; }

  // The warnings of the streamed stretch: of its steps given the rows
  // read so far, which are all of them once every source is read; or,
  // where the rows were not all read, of its names alone (counting the
  // steps would run the join again).
  void add_warnings(warnings& warned) const;
  void add_name_warnings(warnings& warned) const;

  // Counts the rows of every step afresh, handing none on.
  void count_rows();

  // The stream.
  std::size_t sources() const override;
  std::string_view name(std::size_t position) const override {
    return plan_.columns[position].first;
  }
  std::span<const bool> in_order() const override;
  std::size_t row_bytes_guess() const override;
  void make_readers(std::size_t count) override;
  std::size_t readers() const override;
  std::span<const column_view> columns(std::size_t reader) const override;
  void read(std::size_t reader, std::size_t first, std::size_t last,
            const std::function<void(std::size_t)>& take) override;
  std::int64_t rows_made() const override;
  std::uint64_t sources_read() const override;

 private:
  struct stream;  // the pipeline of the streamed stretch, and its readers

  const join_line& line_;
  std::unique_ptr<table> so_far_;  // the join so far the streamed stretch reads, if any
  fold_plan plan_;
  std::unique_ptr<stream> stream_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_FOLD_H_
