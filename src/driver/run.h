// The whole job of natjoin, from the command line to the exit status.
//
// The run reads the query file, loads its blocks, joins the named tables
// from left to right, and writes the output file (see text/query.h for the
// query, output/write_table.h for the output). Any error prints one fixed
// line on standard output, explains itself on standard error, and leaves
// the output file as it was.
#ifndef NATJOIN_DRIVER_RUN_H_
#define NATJOIN_DRIVER_RUN_H_

#include <ostream>
#include <span>

#include "output/output_file.h"

namespace natjoin {

// What standard error can show a person: diagnostics in colour, a line
// that tells a long run's progress.
struct terminal {
  bool colour = false;
  bool progress = false;
};

// Runs natjoin on its arguments (program name first). Prints the one error
// line, or the usage, on `out`, and what a person needs to know on `err`,
// as `tty` allows; writes the output file through `calls`. Returns the exit
// status.
int run(std::span<const char* const> args, std::ostream& out, std::ostream& err,
        const file_calls& calls = system_file_calls(), const terminal& tty = {});

// Whether diagnostics on the file descriptor `fd` are in colour: on a
// terminal, unless NO_COLOR is set or TERM is "dumb".
bool wants_colour(int fd);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_RUN_H_
