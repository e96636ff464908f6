// Writes the whole output text with several threads.
//
// The rows of the result are cut into pieces of 64 to 256 KiB of text, the
// smaller the more threads write them (output_piece_bytes). Each
// thread takes the next piece, formats it into a free buffer and hands it to
// the stream when every piece before it has gone, so the text arrives in
// order while formatting and the kernel's copy of the text overlap: with two
// threads, one formats a piece while the other writes the last one. A piece
// formatted before its turn waits in its buffer, written by the thread that
// writes the piece before it, while its own thread takes the next: pieces
// that take longer than others (a step of the join that matches more rows
// there) do not hold up the thread after them.
// The head of the file (the query as read, then "result" and its header)
// is the first piece, written straight from the query text, unless the
// query is in the destination already (see output/query_copy.h).
// natjoin-csv's import writes its query file through the same writer, as
// pieces with no head: each a stretch of a CSV file's records.
//
// Wins where the output is large beside the work of the join (fk, chain,
// wide; doc/performance.md). One core is no slower than a single-threaded
// writer.
#ifndef NATJOIN_OUTPUT_PARALLEL_OUTPUT_H_
#define NATJOIN_OUTPUT_PARALLEL_OUTPUT_H_

#include <cstddef>
#include <memory>
#include <ostream>
#include <string_view>

#include "output/write_table.h"
#include "sys/big_allocator.h"

namespace natjoin {

// About how many bytes of text a piece of rows should take when `threads`
// threads write them, so that a thread's buffer holds its piece whole
// while it waits for its turn.
std::size_t output_piece_bytes(std::size_t threads);

// The rows of an output, cut into pieces that threads write in order.
class row_pieces {
 public:
  virtual ~row_pieces() = default;
  virtual std::size_t count() const = 0;
  // Writes piece `piece` into `out`, from the thread numbered `worker` (from
  // 0 to the writer's threads - 1): no two threads write with one number
  // at once.
  virtual void write(text_sink& out, std::size_t piece, std::size_t worker) = 0;
};

// The text write_output writes, written by `threads` threads (the caller's
// and threads - 1 more; with 1, the caller's thread alone). The buffers are
// allocated on construction, so that a caller can have them before it
// touches its destination.
class output_writer {
 public:
  // The rows from `rows` and the header from `header`, on at most
  // `threads` threads. With `query_written`, the destination holds the
  // query already and the text goes on from there.
  // Requires: `query`, `header` and `rows` outlive the writer; threads >= 1.
  output_writer(std::string_view query, const table_writer& header, row_pieces& rows,
                std::size_t threads, bool query_written = false);
  // The pieces of `rows` alone, with no head: a text of other pieces than
  // a table's rows (natjoin-csv's blocks).
  // Requires: `rows` outlives the writer; threads >= 1.
  output_writer(row_pieces& rows, std::size_t threads);
  output_writer(const output_writer&) = delete;
  output_writer& operator=(const output_writer&) = delete;
  ~output_writer();

  // The threads write() will use.
  std::size_t threads() const { return threads_; }
  // The threads a writer of `row_pieces` pieces of rows uses, of `threads`.
  static std::size_t threads_for(std::size_t row_pieces, std::size_t threads);

  // Writes the text to `out`. A failed write shows on `out`, as with
  // write_output; the threads stop at the next piece. The extra threads
  // take no signals: a signal reaches the caller's thread. A thread that
  // cannot be started leaves its share to the others.
  // Requires: nobody else uses `out` meanwhile.
  void write(std::ostream& out);

 private:
  void make_buffers(std::size_t threads);

  std::string_view query_;
  bool query_written_;
  const table_writer* header_;  // null: no head
  row_pieces& rows_;
  std::size_t pieces_;  // the head, then the pieces of rows
  // The threads' buffers, one after another, taken in one call or one
  // huge page's fault, where each buffer of its own takes a fault for
  // every 4 KiB page; one thread's buffer comes from the heap, whose pages
  // are taken only as they are written (a small output writes a few, where
  // a block of memory would be made whole).
  big_vector<char> shared_buffers_;
  std::unique_ptr<char[]> own_buffer_;
  char* buffers_ = nullptr;
  std::size_t buffer_count_ = 1;
  std::size_t buffer_bytes_ = 0;  // each
  std::size_t threads_ = 1;
};

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_PARALLEL_OUTPUT_H_
