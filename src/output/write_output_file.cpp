#include "output/write_output_file.h"

#include <algorithm>
#include <memory>

#include "output/parallel_output.h"
#include "output/write_table.h"

namespace natjoin {
namespace {

// Writes `text` to the output file, or to `copied`, which holds the query's
// copy already, where there is one.
template <class Text>
written_output write_text(const char* path, mode_t permissions, const source_file& source,
                          Text& text, output_file* copied, const file_calls& calls) {
  written_output outcome;
  output_file whole(calls);
  output_file& file = copied != nullptr ? *copied : whole;
  if (copied == nullptr) {
    outcome.failure = file.open(path, permissions, output_file::placement::any, source);
    if (outcome.failure != 0) {
      outcome.notes = file.notes();
      outcome.damage = file.damage();
      return outcome;
    }
  }
  text.write(file.stream());
  outcome.failure = file.commit();
  outcome.notes = file.notes();
  outcome.damage = file.damage();
  return outcome;
}

}  // namespace

// The joined rows of a pipeline, a piece of the first table's rows at a
// time, each thread through a runner of its own.
class streamed_output::joined_pieces : public row_pieces {
 public:
  // Makes the runners of as many of `threads` as the pieces are worth.
  joined_pieces(joiner& pipeline, std::size_t threads) : pipeline_(pipeline) {
    add_runner();
    rows_per_piece_ =
        std::max<std::size_t>(1, output_piece_bytes(threads) / writers_.front()->row_bytes_guess());
    while (runners_.size() < output_writer::threads_for(count(), threads)) add_runner();
  }

  std::size_t threads() const { return runners_.size(); }
  // The joined table's header, as a runner's writer writes it.
  const table_writer& header() const { return *writers_.front(); }

  std::size_t count() const override {
    return (pipeline_.first_rows() + rows_per_piece_ - 1) / rows_per_piece_;
  }

  void write(text_sink& out, std::size_t piece, std::size_t worker) override {
    const std::size_t first = piece * rows_per_piece_;
    const table_writer& writer = *writers_[worker];
    runners_[worker]->run(first, std::min(pipeline_.first_rows(), first + rows_per_piece_),
                          [&](std::size_t rows) { writer.write_rows(out, 0, rows); });
  }

 private:
  void add_runner() {
    runners_.push_back(std::make_unique<joiner::runner>(pipeline_));
    const fold_plan& plan = pipeline_.plan();
    writers_.push_back(std::make_unique<table_writer>(
        runners_.back()->joined(), [&plan](std::size_t p) { return plan.columns[p].first; },
        pipeline_.in_order()));
  }

  joiner& pipeline_;
  std::size_t rows_per_piece_ = 1;
  std::vector<std::unique_ptr<joiner::runner>> runners_;
  std::vector<std::unique_ptr<table_writer>> writers_;
};

streamed_output::streamed_output(std::string_view query, joiner& pipeline, std::size_t threads,
                                 bool query_written)
    : rows_(std::make_unique<joined_pieces>(pipeline, threads)),
      text_(std::make_unique<output_writer>(query, rows_->header(), *rows_, rows_->threads(),
                                            query_written)) {}

streamed_output::~streamed_output() = default;

void streamed_output::write(std::ostream& out) { text_->write(out); }

written_output write_output_file(const char* path, std::string_view query, mode_t permissions,
                                 const source_file& source, joiner& pipeline,
                                 const file_calls& calls, std::size_t threads, query_copy& head) {
  output_file* const copied = head.finish();
  streamed_output text(query, pipeline, threads, copied != nullptr);
  return write_text(path, permissions, source, text, copied, calls);
}

}  // namespace natjoin
