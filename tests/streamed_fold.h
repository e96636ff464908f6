// A fold as a run makes it: cut before each "result" from the third name
// on, each stretch before held as the join so far, the last streamed by
// the output's writer on the context's threads.
#ifndef NATJOIN_TESTS_STREAMED_FOLD_H_
#define NATJOIN_TESTS_STREAMED_FOLD_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "join/fold_plan.h"
#include "join/joiner.h"
#include "model/join_line.h"
#include "model/table.h"
#include "output/write_output_file.h"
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
  std::unique_ptr<table> so_far;
  const std::size_t from = hold_stretches(registry, line, context, so_far, warned);
  const fold_plan plan = plan_fold(registry, line, from, SIZE_MAX, so_far.get());
  joiner pipeline(plan, context);
  fail_on_clash(pipeline, line, warned);
  std::ostringstream out;
  streamed_output("", pipeline, context.threads).write(out);
  // An output without a query: a line feed, two empty lines, "result".
  folded got{out.str().substr(9), 0};
  got.rows = static_cast<std::uint64_t>(std::count(got.text.begin(), got.text.end(), '\n')) - 1;
  return got;
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_STREAMED_FOLD_H_
