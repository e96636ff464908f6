#include "output/parallel_output.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "output/text_sink.h"
#include "sys/threads.h"

namespace natjoin {
namespace {

// A buffer holds twice a piece: a piece longer than its estimate still
// waits for its turn whole. Pieces are smaller for more threads, so that
// the buffers of a machine of many processors take no more than those of
// a few.
constexpr std::size_t most_piece_bytes = std::size_t{256} << 10;
constexpr std::size_t least_piece_bytes = std::size_t{64} << 10;
constexpr std::size_t all_buffers_bytes = std::size_t{4} << 20;

// What the threads share while they write. `turn` is the piece whose text
// may go to the stream now. A thread that formats a piece before its turn
// parks the text and takes the next piece into a free buffer, rather than
// wait; whoever writes a piece then writes the parked pieces that follow.
// So a thread waits only for a free buffer, or with a piece too long for
// its buffer, for that piece's turn.
struct shared_pieces {
  shared_pieces(std::ostream& out, std::string_view query, bool query_written,
                const table_writer* header, row_pieces& rows, std::size_t count,
                std::span<char> buffers, std::size_t buffer_count)
      : out(out),
        query(query),
        query_written(query_written),
        header(header),
        rows(rows),
        count(count),
        parked(buffer_count) {
    const std::size_t size = buffers.size() / buffer_count;
    for (std::size_t b = 0; b < buffer_count; ++b) free.push_back(buffers.subspan(b * size, size));
  }

  std::ostream& out;
  const std::string_view query;
  const bool query_written;
  const table_writer* const header;  // null: no head, every piece is rows
  row_pieces& rows;
  const std::size_t count;

  // A piece's text, formatted before its turn.
  struct parked_text {
    std::size_t piece = 0;
    std::span<char> buffer;
    std::size_t size = 0;
  };

  std::mutex lock;
  std::condition_variable changed;  // a turn passed, a buffer came free, or the writing ended
  std::size_t next = 0;             // the next piece to take
  std::size_t turn = 0;
  bool abandoned = false;  // no more pieces are written: a failure
  std::vector<std::span<char>> free;
  std::vector<parked_text> parked;  // by piece, modulo their number: no more are parked
  std::exception_ptr failure;

  // A free buffer and the piece to format into it; nothing when every piece
  // is taken or the writing was abandoned. The buffer comes first: the
  // piece whose turn it is then always has one.
  std::optional<std::pair<std::span<char>, std::size_t>> take() {
    std::unique_lock held(lock);
    changed.wait(held, [this] { return abandoned || next >= count || !free.empty(); });
    if (abandoned || next >= count) return std::nullopt;
    const std::span<char> buffer = free.back();
    free.pop_back();
    return std::pair{buffer, next++};
  }

  // Waits until piece `piece` may write; false if the writing was abandoned.
  bool wait_for_turn(std::size_t piece) {
    std::unique_lock held(lock);
    changed.wait(held, [&] { return abandoned || turn == piece; });
    return !abandoned;
  }

  // Hands on the text of `piece`, the first `size` bytes of `buffer`:
  // writes it if its turn has come, with the parked pieces after it, or
  // parks it.
  void finish(std::size_t piece, std::span<char> buffer, std::size_t size) {
    std::unique_lock held(lock);
    if (abandoned) {
      free.push_back(buffer);
      changed.notify_all();
      return;
    }
    if (turn != piece) {
      parked[piece % parked.size()] = {piece, buffer, size};
      return;
    }
    for (;;) {
      held.unlock();
      out.write(buffer.data(), static_cast<std::streamsize>(size));
      held.lock();
      free.push_back(buffer);
      ++turn;
      if (!out) abandoned = true;  // a failure shows on the stream
      parked_text& after = parked[turn % parked.size()];
      if (abandoned || after.buffer.empty() || after.piece != turn) break;
      buffer = after.buffer;
      size = after.size;
      after = {};
    }
    changed.notify_all();
  }

  void abandon(std::exception_ptr e) {
    const std::lock_guard held(lock);
    if (!failure) failure = std::move(e);
    abandoned = true;
    changed.notify_all();
  }
};

// The stream buffer under one thread's sink: a piece longer than the
// sink's buffer goes to the shared stream in parts, from its turn on.
class ordered_buf : public std::streambuf {
 public:
  explicit ordered_buf(shared_pieces& shared) : shared_(shared) {}

  void start(std::size_t piece) { piece_ = piece; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    if (shared_.wait_for_turn(piece_)) shared_.out.write(data, size);
    return size;  // a failure shows on the shared stream
  }

 private:
  shared_pieces& shared_;
  std::size_t piece_ = 0;
};

void write_pieces(shared_pieces& shared, std::size_t worker) {
  try {
    ordered_buf buf(shared);
    std::ostream stream(&buf);
    for (auto taken = shared.take(); taken; taken = shared.take()) {
      const auto [buffer, piece] = *taken;
      buf.start(piece);
      text_sink sink(stream, buffer);
      if (shared.header == nullptr) {
        shared.rows.write(sink, piece, worker);
      } else if (piece == 0) {
        if (!shared.query_written) {
          if (!shared.wait_for_turn(0)) return;
          shared.out.write(shared.query.data(), static_cast<std::streamsize>(shared.query.size()));
        }
        write_output_head(sink, shared.query, *shared.header);
      } else {
        shared.rows.write(sink, piece - 1, worker);
      }
      shared.finish(piece, buffer, sink.pending());
    }
  } catch (...) {
    shared.abandon(std::current_exception());
  }
}

}  // namespace

std::size_t output_piece_bytes(std::size_t threads) {
  return std::clamp<std::size_t>(all_buffers_bytes / 2 / (std::max<std::size_t>(threads, 1) + 2),
                                 least_piece_bytes, most_piece_bytes);
}

output_writer::output_writer(std::string_view query, const table_writer& header, row_pieces& rows,
                             std::size_t threads, bool query_written)
    : query_(query),
      query_written_(query_written),
      header_(&header),
      rows_(rows),
      pieces_(1 + rows.count()) {
  make_buffers(threads);
}

output_writer::output_writer(row_pieces& rows, std::size_t threads)
    : query_written_(true), header_(nullptr), rows_(rows), pieces_(rows.count()) {
  make_buffers(threads);
}

std::size_t output_writer::threads_for(std::size_t row_pieces, std::size_t threads) {
  // A thread is worth its start for every four pieces (about 1 MiB).
  return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, row_pieces / 4));
}

void output_writer::make_buffers(std::size_t threads) {
  threads_ = threads_for(rows_.count(), threads);
  // Two more than the threads, for pieces formatted before their turn.
  buffer_count_ = threads_ == 1 ? 1 : threads_ + 2;
  buffer_bytes_ = 2 * output_piece_bytes(threads_);
  if (threads_ == 1) {
    own_buffer_ = std::make_unique_for_overwrite<char[]>(buffer_bytes_);
    buffers_ = own_buffer_.get();
  } else {
    shared_buffers_.resize(buffer_count_ * buffer_bytes_);  // leaves the chars unwritten
    buffers_ = shared_buffers_.data();
  }
}

output_writer::~output_writer() = default;

void output_writer::write(std::ostream& out) {
  shared_pieces shared(out, query_, query_written_, header_, rows_, pieces_,
                       std::span<char>(buffers_, buffer_count_ * buffer_bytes_), buffer_count_);
  // A thread that cannot be started leaves its pieces to those that were:
  // run after them, it finds none left.
  run_parts(threads_, [&shared](std::size_t t) { write_pieces(shared, t); });
  if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace natjoin
