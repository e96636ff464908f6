// The output's copy of the query, written while the tables are read and
// joined.
//
// The output begins with the query as read. Written with the rest, that copy
// holds up the formatting of the rows: one thread copies the query while the
// others format a piece each and wait. Here it goes to the output's
// temporary file on a thread of its own as soon as the query is read, and
// the writing of the rows goes on from where it ends. The output path itself
// is not touched before the run succeeds: only an output written through a
// temporary file (output_file.h) is written this way, never one streamed,
// and a failed run removes the temporary file as always. A failed write shows when
// the output is committed, as any other. It serves large queries whose
// copy is a good part of the output (fk at 10M rows; doc/performance.md).
#ifndef NATJOIN_OUTPUT_QUERY_COPY_H_
#define NATJOIN_OUTPUT_QUERY_COPY_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output/output_file.h"

namespace natjoin {

class query_copy {
 public:
  // Starts copying `query` to a temporary file for the output at `path`,
  // when there is a second processor to do it on, the query is large enough
  // for it to pay, the output is to be replaced, and a thread can be
  // started; otherwise does nothing. `permissions` and `source` are as for
  // output_file::open. Requires: `query` and `calls` outlive the copy.
  query_copy(const char* path, std::string_view query, mode_t permissions,
             const source_file& source, const file_calls& calls, std::size_t threads);
  query_copy(const query_copy&) = delete;
  query_copy& operator=(const query_copy&) = delete;
  // Stops the copy at its next piece, and removes the temporary file
  // unless it was committed.
  ~query_copy();

  // Waits for the copy, and returns the output file with the query written
  // (its writes may have failed: commit() tells), or null when no copy was
  // started. Called once.
  output_file* finish();

 private:
  void copy(std::string_view query);

  output_file file_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: joined before the file goes
};

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_QUERY_COPY_H_
