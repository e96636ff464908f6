#include "output/parallel_output.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <streambuf>
#include <thread>
#include <vector>

#include "output/text_sink.h"
#include "threads.h"

namespace natjoin {
namespace {

// A thread's buffer holds twice a piece: a piece longer than its estimate
// still waits for its turn whole, and each thread of a machine of many
// processors holds no more than it needs.
constexpr std::size_t piece_bytes = std::size_t{256} << 10;
constexpr std::size_t buffer_bytes = std::size_t{512} << 10;

// What the threads share while they write. `turn` is the piece whose text
// may go to the stream now; `abandoned` in it ends every wait.
struct pieces {
  static constexpr std::size_t abandoned = std::numeric_limits<std::size_t>::max();

  pieces(std::ostream& out, std::string_view query, bool query_written, const table_writer& header,
         row_pieces& rows, std::size_t count)
      : out(out),
        query(query),
        query_written(query_written),
        header(header),
        rows(rows),
        count(count) {}

  std::ostream& out;
  const std::string_view query;
  const bool query_written;
  const table_writer& header;
  row_pieces& rows;
  const std::size_t count;

  std::atomic<std::size_t> next{0};  // the next piece to take
  std::atomic<std::size_t> turn{0};
  std::mutex failure_lock;
  std::exception_ptr failure;

  // Waits until piece `piece` may write; false if the writing was abandoned.
  bool wait_for_turn(std::size_t piece) {
    for (std::size_t now = turn.load(std::memory_order_acquire); now != piece;
         now = turn.load(std::memory_order_acquire)) {
      if (now == abandoned) return false;
      turn.wait(now, std::memory_order_acquire);
    }
    return true;
  }

  // Lets the next piece write; after a failed write, ends every wait
  // instead, so that no thread waits for a piece another has dropped.
  void pass_turn(std::size_t piece) {
    turn.store(out ? piece + 1 : abandoned, std::memory_order_release);
    turn.notify_all();
  }

  void abandon(std::exception_ptr e) {
    {
      const std::lock_guard lock(failure_lock);
      if (!failure) failure = std::move(e);
    }
    turn.store(abandoned, std::memory_order_release);
    turn.notify_all();
  }
};

// The stream buffer under one thread's sink: it holds the text of the
// thread's current piece back until that piece's turn, then writes it to
// the shared stream. Only the turn's holder touches the shared stream.
class ordered_buf : public std::streambuf {
 public:
  explicit ordered_buf(pieces& shared) : shared_(shared) {}

  void start(std::size_t piece) { piece_ = piece; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (shared_.wait_for_turn(piece_)) shared_.out.write(data, size);
    return size;  // a failure shows on the shared stream
  }

 private:
  pieces& shared_;
  std::size_t piece_ = 0;
};

void write_pieces(pieces& shared, std::span<char> buffer, std::size_t worker) {
  try {
    ordered_buf buf(shared);
    std::ostream stream(&buf);
    text_sink sink(stream, buffer);
    for (;;) {
      const std::size_t piece = shared.next.fetch_add(1, std::memory_order_relaxed);
      // Past the last piece, or abandoned: nothing more is wanted.
      if (piece >= shared.count ||
          shared.turn.load(std::memory_order_relaxed) == pieces::abandoned) {
        return;
      }
      buf.start(piece);
      if (piece == 0) {
        if (!shared.wait_for_turn(0)) return;
        if (!shared.query_written) {
          shared.out.write(shared.query.data(), static_cast<std::streamsize>(shared.query.size()));
        }
        write_output_head(sink, shared.query, shared.header);
      } else {
        shared.rows.write(sink, piece - 1, worker);
      }
      sink.flush();
      if (!shared.wait_for_turn(piece)) return;
      shared.pass_turn(piece);
    }
  } catch (...) {
    shared.abandon(std::current_exception());
  }
}

// The rows of a table, some 256 KiB of text a piece.
class table_pieces : public row_pieces {
 public:
  explicit table_pieces(const table_writer& result)
      : result_(result),
        rows_per_piece_(std::max<std::size_t>(1, piece_bytes / result.row_bytes_guess())) {}
  std::size_t count() const override {
    return (result_.row_count() + rows_per_piece_ - 1) / rows_per_piece_;
  }
  void write(text_sink& out, std::size_t piece, std::size_t /*worker*/) override {
    const std::size_t first = piece * rows_per_piece_;
    result_.write_rows(out, first, std::min(result_.row_count(), first + rows_per_piece_));
  }

 private:
  const table_writer& result_;
  std::size_t rows_per_piece_;
};

}  // namespace

std::size_t output_piece_bytes() { return piece_bytes; }

output_writer::output_writer(std::string_view query, const table_writer& result,
                             std::size_t threads, bool query_written)
    : query_(query),
      query_written_(query_written),
      header_(result),
      own_rows_(std::make_unique<table_pieces>(result)),
      rows_(*own_rows_),
      pieces_(1 + rows_.count()) {
  make_buffers(threads);
}

output_writer::output_writer(std::string_view query, const table_writer& header, row_pieces& rows,
                             std::size_t threads, bool query_written)
    : query_(query),
      query_written_(query_written),
      header_(header),
      rows_(rows),
      pieces_(1 + rows.count()) {
  make_buffers(threads);
}

std::size_t output_writer::threads_for(std::size_t row_pieces, std::size_t threads) {
  // A thread is worth its start for every four pieces (about 1 MiB).
  return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, row_pieces / 4));
}

void output_writer::make_buffers(std::size_t threads) {
  threads_ = threads_for(pieces_ - 1, threads);
  if (threads_ == 1) {
    own_buffer_ = std::make_unique_for_overwrite<char[]>(buffer_bytes);
    buffers_ = own_buffer_.get();
  } else {
    shared_buffers_.resize(threads_ * buffer_bytes);  // leaves the chars unwritten
    buffers_ = shared_buffers_.data();
  }
}

output_writer::~output_writer() = default;

void output_writer::write(std::ostream& out) {
  pieces shared(out, query_, query_written_, header_, rows_, pieces_);
  const auto buffer = [&](std::size_t t) {
    return std::span<char>(buffers_ + t * buffer_bytes, buffer_bytes);
  };
  std::vector<std::jthread> helpers;
  {
    const all_signals_blocked block;
    try {
      helpers.reserve(threads_ - 1);
      for (std::size_t t = 1; t < threads_; ++t) {
        helpers.emplace_back(write_pieces, std::ref(shared), buffer(t), t);
      }
    } catch (const std::exception&) {  // fewer threads: those started do the rest
    }
  }
  write_pieces(shared, buffer(0), 0);
  helpers.clear();  // joins
  if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace natjoin
