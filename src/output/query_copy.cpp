#include "output/query_copy.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "sys/threads.h"

namespace natjoin {
namespace {

// Smaller queries are copied with the rest: their copy takes less than the
// start of a thread and the file it opens.
constexpr std::size_t min_query_bytes = std::size_t{1} << 20;

// The copy is written in pieces of this size, so that a run that fails
// meanwhile stops it soon.
constexpr std::size_t piece_bytes = std::size_t{16} << 20;

}  // namespace

query_copy::query_copy(const char* path, std::string_view query, mode_t permissions,
                       const source_file& source, const file_calls& calls, std::size_t threads)
    : file_(calls) {
  if (threads < 2 || query.size() < min_query_bytes) return;
  try {
    if (file_.open(path, permissions, output_file::placement::temporary_only, source) != 0) {
      file_.discard();
      return;
    }
    thread_ = start_beside([this, query] { copy(query); });
  } catch (const std::bad_alloc&) {  // the output is then written whole at the end
    file_.discard();
  } catch (const std::system_error&) {
    file_.discard();
  }
}

query_copy::~query_copy() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

output_file* query_copy::finish() {
  if (!thread_.joinable()) return nullptr;  // no copy was started
  thread_.join();
  return &file_;
}

void query_copy::copy(std::string_view query) {
  std::ostream& out = file_.stream();
  for (std::size_t done = 0; done < query.size() && out; done += piece_bytes) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const std::size_t size = std::min(piece_bytes, query.size() - done);
    out.write(query.data() + done, static_cast<std::streamsize>(size));
  }
}

}  // namespace natjoin
