// What must hold for any query text, whatever its bytes: the checks behind
// the fuzz target, kept apart so that the unit tests replay saved inputs
// through the same code.
//
//   - a run ends in the output text or in one of the system's errors;
//   - the output starts with the query text, then "\n\nresult" (after a line
//     feed the query may lack);
//   - the result table, read back through the table reader, is the same
//     table (it has a column whenever it is read back);
//   - the hash join gives what a plain nested loop gives: the same rows in
//     the same order, or the same error;
//   - a fold that a run streams writes the same output, on one thread and
//     on two.
//
// A failed check throws check_failure, whose text says which.
#ifndef NATJOIN_TESTS_FUZZ_CHECK_QUERY_H_
#define NATJOIN_TESTS_FUZZ_CHECK_QUERY_H_

#include <stdexcept>
#include <string_view>

namespace natjoin::testing {

struct check_failure : std::logic_error {
  using std::logic_error::logic_error;
};

void check_query(std::string_view query);

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_FUZZ_CHECK_QUERY_H_
