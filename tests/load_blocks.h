// Test tables from text: blocks of the query format, without a join line.
#ifndef NATJOIN_TESTS_LOAD_BLOCKS_H_
#define NATJOIN_TESTS_LOAD_BLOCKS_H_

#include <string_view>

#include "model/table.h"
#include "sys/warnings.h"
#include "text/lines.h"
#include "text/read_table.h"

namespace natjoin::testing {

// Loads the blocks of `text` (separated by empty lines) into `registry`.
// The tables view their texts in `text`, which must outlive them.
inline void load(std::string_view text, tables& registry) {
  warnings warned;
  line_reader lines(text);
  std::string_view header;
  while (lines.read(header)) {
    if (!header.empty()) read_table(lines, header, registry, warned);
  }
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_LOAD_BLOCKS_H_
