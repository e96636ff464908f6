// The whole job of natjoin, from the command line to the exit status.
//
// A query text starts with its join line, such as "join(emp, dept)", and
// holds table blocks after it, separated by blank lines. The run loads every
// block, joins the named tables from left to right, and writes the output
// file: the query text, a line feed if it lacks a final one, two empty lines,
// then "result" and the joined table. Any error prints one line and leaves
// the output file as it was.
#ifndef NATJOIN_DRIVER_RUN_H_
#define NATJOIN_DRIVER_RUN_H_

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/output_file.h"
#include "join/joiner.h"
#include "model/table.h"
#include "output/text_sink.h"
#include "output/write_table.h"

namespace natjoin {

// The table names of a join line, in order, repeats kept.
// Throws "scanner: failed expect" or "scanner: failed assert" when the line
// is not "join", "(", names separated by ",", ")"; the rest is not read.
std::vector<std::string> parse_join_line(std::string_view line);

// Parses the join line of `query` and loads its table blocks into
// `registry`; returns the names of the join line.
// Requires: `query` outlives `registry`.
// Throws the system's errors, and std::bad_alloc when memory runs out.
std::vector<std::string> load_query(std::string_view query, tables& registry);

// load_query, then the join of the named tables; returns the table the join
// ends on. Same requirements and errors, and the join's type errors.
const table& evaluate(std::string_view query, tables& registry, const join_context& context);

// Writes the output file's text for `query` and its result.
void write_output(text_sink& out, std::string_view query, const table_writer& result);

// Runs natjoin on its arguments (program name first). Prints the one error
// line, or the usage, on `out`, and what a person needs to know about a
// failure on `err`; writes the output file through `calls`. Returns the exit
// status.
int run(std::span<const char* const> args, std::ostream& out, std::ostream& err,
        const file_calls& calls = system_file_calls());

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_RUN_H_
