// A fold as a run makes it, streamed by the output's writer on the
// context's threads.
#ifndef NATJOIN_TESTS_STREAMED_FOLD_H_
#define NATJOIN_TESTS_STREAMED_FOLD_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "join/fold.h"
#include "load_blocks.h"
#include "model/join_line.h"
#include "model/table.h"
#include "output/write_output_file.h"
#include "sys/error.h"
#include "sys/warnings.h"

namespace natjoin::testing {

struct folded {
  std::string text;  // the joined table as the table writer writes it
  std::uint64_t rows = 0;
};

// The fold of `names` over `registry`. Throws as a run's fold does.
inline folded streamed_fold(const tables& registry, const std::vector<std::string>& names,
                            const join_context& context) {
  const join_line line{names, {}};
  warnings warned;
  fold whole(registry, line, context, warned);
  std::ostringstream out;
  streamed_output("", whole, context.threads).write(out);
  // An output without a query: a line feed, two empty lines, "result".
  folded got{out.str().substr(9), 0};
  got.rows = static_cast<std::uint64_t>(std::count(got.text.begin(), got.text.end(), '\n')) - 1;
  return got;
}

// The text of the fold of `names` over the tables of `blocks`, or the
// message of the error it fails with.
inline std::string joined_text(const std::string& blocks, const std::vector<std::string>& names,
                               const join_context& context) {
  tables registry;
  load(blocks, registry);
  try {
    return streamed_fold(registry, names, context).text;
  } catch (const error& e) {
    return e.what();
  }
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_STREAMED_FOLD_H_
