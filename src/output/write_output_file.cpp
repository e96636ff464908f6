#include "output/write_output_file.h"

#include "output/parallel_output.h"
#include "output/write_table.h"

namespace natjoin {

written_output write_output_file(const char* path, std::string_view query, mode_t permissions,
                                 const source_file& source, const table& result,
                                 const file_calls& calls, std::size_t threads, query_copy& head) {
  written_output outcome;
  const table_writer writer(result);
  output_file* const copied = head.finish();
  output_writer text(query, writer, threads, copied != nullptr);
  output_file whole(calls);
  output_file& file = copied != nullptr ? *copied : whole;
  outcome.removed = head.removed_leftovers();
  if (copied == nullptr) {
    outcome.failure = file.open(path, permissions, output_file::placement::any, source);
    const std::vector<std::string>& removed = file.removed_leftovers();
    outcome.removed.insert(outcome.removed.end(), removed.begin(), removed.end());
    if (outcome.failure != 0) return outcome;
  }
  text.write(file.stream());
  outcome.failure = file.commit();
  outcome.kept_path = file.kept_path();
  return outcome;
}

}  // namespace natjoin
