#include "fuzz/check_query.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "join/fold.h"
#include "join/fold_plan.h"
#include "nested_loop_join.h"
#include "output/write_output_file.h"
#include "output/write_table.h"
#include "streamed_fold.h"
#include "sys/error.h"
#include "table_text.h"
#include "text/lines.h"
#include "text/query.h"
#include "text/read_table.h"

namespace natjoin::testing {
namespace {

// Joins larger than this are left to the hash join alone: the nested loop
// would take too long, and a product of many small tables can exhaust memory.
constexpr double max_pairs = 200'000;

void require(bool holds, const char* what) {
  if (!holds) throw check_failure(what);
}

using testing::text_of;

// The largest number of row pairs the fold could test, were every pair to
// match: the product of the row counts, step by step. From the second step
// on, "result" is the join so far.
double worst_pairs(const tables& registry, const std::vector<std::string>& names) {
  double rows = 1;
  double pairs = 0;
  for (std::size_t k = 0; k < names.size(); ++k) {
    double n = rows;
    if (k < 2 || names[k] != "result") {
      const auto found = registry.find(names[k]);
      n = found == registry.end() ? 0 : static_cast<double>(found->second.row_count());
    }
    rows *= std::max(1.0, n);
    pairs += rows;
  }
  return pairs;
}

}  // namespace

void check_query(std::string_view query) {
  warnings warned;
  tables registry;
  std::vector<std::string> names;
  try {
    names = load_query(query, registry, warned).names;
  } catch (const error&) {
    return;  // the loader's errors are checked case by case elsewhere
  }
  if (worst_pairs(registry, names) > max_pairs) return;

  const tables loaded = registry;  // tables share their columns: cheap
  // A fixed hash key: a finding must repeat.
  const join_context context{key_hasher(1, 2), memory_budget(memory_limits{})};
  std::string got;
  try {
    got = streamed_fold(registry, names, context).text;
  } catch (const error& e) {
    got = e.what();
  }
  std::string want;
  try {
    want = text_of(nested_loop_fold(loaded, names).joined);
  } catch (const error& e) {
    want = e.what();
  }
  require(got == want, "the streamed fold and the nested loop differ");
  if (got.empty() || got.front() != '(') return;  // an error: nothing to write

  // The output file, on one thread and on two: the same bytes, the query
  // first, two empty lines, "result" and the table.
  const join_line line{names, {}};
  std::string output;
  for (const std::size_t threads : {1, 2}) {
    fold folded(loaded, line, context, warned);
    std::ostringstream streamed;
    streamed_output(query, folded, threads).write(streamed);
    require(output.empty() || streamed.str() == output, "two threads write another output");
    output = streamed.str();
  }
  require(output.compare(0, query.size(), query) == 0, "the output does not begin with the query");
  std::size_t at = query.size();
  if (query.empty() || query.back() != '\n') {
    require(output.compare(at, 1, "\n") == 0, "no line feed after the query");
    ++at;
  }
  require(output.compare(at, 8, "\n\nresult") == 0, "no two empty lines and result");
  require(output.compare(at + 8, std::string::npos, got) == 0, "the table text differs");

  // Read back: the table text after "result" is a block of its own.
  if (got == "()\n") return;
  const std::string block = output.substr(at + 2);
  line_reader lines(block);
  std::string_view header;
  lines.read(header);
  tables again;
  try {
    read_table(lines, header, again, warned);
  } catch (const error& e) {
    throw check_failure(std::string("the result does not read back: ") + e.what());
  }
  require(text_of(again.at("result")) == got, "the result reads back differently");
}

}  // namespace natjoin::testing
