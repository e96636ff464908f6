// The output file, written whole: the query's copy, then the result, put in
// place by output_file.
#ifndef NATJOIN_OUTPUT_WRITE_OUTPUT_FILE_H_
#define NATJOIN_OUTPUT_WRITE_OUTPUT_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "model/row_stream.h"
#include "output/output_file.h"
#include "output/parallel_output.h"
#include "output/query_copy.h"
#include "output/write_table.h"

namespace natjoin {

// The text of an output whose rows are read from `rows` as they are
// written, pieces of its sources at a time, in order, each thread through a
// reader of its own. Everything it needs is allocated on construction.
class streamed_output {
 public:
  // With `query_written`, the destination holds the query already.
  // Requires: `query` and `rows` outlive the writer.
  streamed_output(std::string_view query, row_stream& rows, std::size_t threads,
                  bool query_written = false);
  streamed_output(const streamed_output&) = delete;
  streamed_output& operator=(const streamed_output&) = delete;
  ~streamed_output();

  // As output_writer::write.
  void write(std::ostream& out);

 private:
  class stream_pieces;

  std::unique_ptr<stream_pieces> rows_;
  std::unique_ptr<output_writer> text_;
};

// What writing the output file came to.
struct written_output {
  int failure = 0;                 // 0, or the errno of the step that failed
  std::vector<std::string> notes;  // what was found of dead runs and done about it
  std::string damage;              // where everything is, when the output is damaged
};

// Writes the output file at `path`, from `query` as read (from `source`,
// with `permissions`) and the rows read from `rows` as they are written,
// pieces of its sources at a time, in order, with
// `threads` threads; from the end of the query's copy in `head`, where it
// made one. Everything that allocates comes before the output path is
// touched.
// Throws std::bad_alloc when memory runs out.
written_output write_output_file(const char* path, std::string_view query, mode_t permissions,
                                 const source_file& source, row_stream& rows,
                                 const file_calls& calls, std::size_t threads, query_copy& head);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_WRITE_OUTPUT_FILE_H_
