// The output file, written whole: the query's copy, then the result, put in
// place by output_file.
#ifndef NATJOIN_OUTPUT_WRITE_OUTPUT_FILE_H_
#define NATJOIN_OUTPUT_WRITE_OUTPUT_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "join/pipeline.h"
#include "model/table.h"
#include "output/output_file.h"
#include "output/query_copy.h"

namespace natjoin {

// What writing the output file came to.
struct written_output {
  int failure = 0;                   // 0, or the errno of the step that failed
  std::vector<std::string> removed;  // leftovers of dead runs, removed on the way
  std::string kept_path;             // the complete output, when its copy in place failed
};

// Writes the output file at `path`, from `query` as read (from `source`,
// with `permissions`) and `result`, with `threads` threads; from the end of
// the query's copy in `head`, where it made one. Everything that allocates
// comes before the output path is touched.
// Throws std::bad_alloc when memory runs out.
written_output write_output_file(const char* path, std::string_view query, mode_t permissions,
                                 const source_file& source, const table& result,
                                 const file_calls& calls, std::size_t threads, query_copy& head);

// The same, with the joined rows streamed from `pipeline` as they are
// written, pieces of the first table's rows at a time, in order.
written_output write_output_file(const char* path, std::string_view query, mode_t permissions,
                                 const source_file& source, fold_pipeline& pipeline,
                                 const file_calls& calls, std::size_t threads, query_copy& head);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_WRITE_OUTPUT_FILE_H_
