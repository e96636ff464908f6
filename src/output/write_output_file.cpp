#include "output/write_output_file.h"

#include <algorithm>
#include <cerrno>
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
  if (source.mapping != nullptr && !source.mapping->intact()) {
    // The query's bytes changed under the run: its output would not be
    // that of the query as read.
    file.discard();
    outcome.failure = ESTALE;
    outcome.damage =
        "the query file changed while natjoin was stopped, before it had kept its bytes; the "
        "output is as it was: run natjoin again";
    return outcome;
  }
  outcome.failure = file.commit();
  outcome.notes = file.notes();
  outcome.damage = file.damage();
  return outcome;
}

}  // namespace

// The rows of a stream, a piece of its sources at a time, each thread
// through a reader of its own.
class streamed_output::stream_pieces : public row_pieces {
 public:
  // Has the readers of as many of `threads` as the pieces are worth made.
  stream_pieces(row_stream& rows, std::size_t threads) : rows_(rows) {
    rows_.make_readers(1);
    add_writers();
    rows_per_piece_ =
        std::max<std::size_t>(1, output_piece_bytes(threads) / rows_.row_bytes_guess());
    threads_ = output_writer::threads_for(count(), threads);
    rows_.make_readers(threads_);
    add_writers();
  }

  std::size_t threads() const { return threads_; }
  // The header, as a reader's writer writes it.
  const table_writer& header() const { return *writers_.front(); }

  std::size_t count() const override {
    return (rows_.sources() + rows_per_piece_ - 1) / rows_per_piece_;
  }

  void write(text_sink& out, std::size_t piece, std::size_t worker) override {
    const std::size_t first = piece * rows_per_piece_;
    const table_writer& writer = *writers_[worker];
    rows_.read(worker, first, std::min(rows_.sources(), first + rows_per_piece_),
               [&](std::size_t rows) { writer.write_rows(out, 0, rows); });
  }

 private:
  // A writer for each reader that has none.
  void add_writers() {
    while (writers_.size() < rows_.readers()) {
      writers_.push_back(std::make_unique<table_writer>(
          rows_.columns(writers_.size()), [this](std::size_t p) { return rows_.name(p); },
          rows_.in_order()));
    }
  }

  row_stream& rows_;
  std::size_t rows_per_piece_ = 1;
  std::size_t threads_ = 1;
  std::vector<std::unique_ptr<table_writer>> writers_;
};

streamed_output::streamed_output(std::string_view query, row_stream& rows, std::size_t threads,
                                 bool query_written)
    : rows_(std::make_unique<stream_pieces>(rows, threads)),
      text_(std::make_unique<output_writer>(query, rows_->header(), *rows_, rows_->threads(),
                                            query_written)) {}

streamed_output::~streamed_output() = default;

void streamed_output::write(std::ostream& out) { text_->write(out); }

written_output write_output_file(const char* path, std::string_view query, mode_t permissions,
                                 const source_file& source, row_stream& rows,
                                 const file_calls& calls, std::size_t threads, query_copy& head) {
  output_file* const copied = head.finish();
  streamed_output text(query, rows, threads, copied != nullptr);
  return write_text(path, permissions, source, text, copied, calls);
}

}  // namespace natjoin
