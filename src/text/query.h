// The query file: the one home of its format.
//
// The first line is the join line, such as "join(emp, dept)": "join", "(",
// table names separated by ",", ")". The rest holds table blocks (see
// read_table.h) and blank lines. A UTF-8 byte-order mark before the join
// line is skipped.
//
// Blank lines come in two kinds, and the difference matters:
//   - between blocks, a line of spaces and tabs is blank and is skipped;
//   - inside a block, only a line of spaces (or the empty line) ends the
//     block: a line holding a tab is a row line, and fails as one.
// Inside a line, only the space separates words (see scanner.h).
#ifndef NATJOIN_TEXT_QUERY_H_
#define NATJOIN_TEXT_QUERY_H_

#include <string>
#include <string_view>
#include <vector>

#include "model/join_line.h"
#include "model/table.h"
#include "sys/warnings.h"

namespace natjoin {

// A UTF-8 byte-order mark, skipped before the join line.
inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Parses a join line. Throws "scanner: failed expect" or "scanner: failed
// assert" when the line is not "join", "(", names separated by ",", ")";
// words after the ")" are not read, and are warned of.
join_line parse_join_line(std::string_view line, warnings& warned, bool rest_is_the_file = false);

// Parses the join line of `query` and loads its table blocks into
// `registry`; returns the join line. Every block is read and checked; the
// registry keeps those whose name the join line holds.
// Requires: `query` outlives `registry`.
// Throws the system's errors, and std::bad_alloc when memory runs out.
join_line load_query(std::string_view query, tables& registry, warnings& warned,
                     std::size_t threads = 1);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_QUERY_H_
