// A table as the table writer writes it, for tests that compare tables by
// their text.
#ifndef NATJOIN_TESTS_TABLE_TEXT_H_
#define NATJOIN_TESTS_TABLE_TEXT_H_

#include <sstream>
#include <string>

#include "model/table.h"
#include "output/text_sink.h"
#include "output/write_table.h"

namespace natjoin::testing {

inline std::string text_of(const table& t) {
  std::ostringstream out;
  text_sink sink(out, 4096);
  table_writer(t).write(sink);
  sink.flush();
  return out.str();
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_TABLE_TEXT_H_
