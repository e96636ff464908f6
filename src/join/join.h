// The natural join of registered tables, and its left fold over a list.
#ifndef NATJOIN_JOIN_JOIN_H_
#define NATJOIN_JOIN_JOIN_H_

#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"

namespace natjoin {

// Joins the tables registered under `left_name` and `right_name` (a name
// never registered is an empty table, and is registered as one) on their
// common columns, registers the joined table as "result", and returns
// "result". The rows come in left row order, then right row order: exactly
// the pairs a nested loop over left rows, then right rows, would accept.
// Throws "chars: Type error" or "ints: Type error" when a pair reaches a
// common column of mixed types (see matcher.h); "result" is then unchanged.
std::string join(tables& registry, const std::string& left_name, const std::string& right_name);

// Folds `join` over `names` from the left and returns the name of the table
// the fold ends on: the first name when there is only one, else "result".
// Requires: `names` is not empty.
std::string fold(tables& registry, const std::vector<std::string>& names);

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOIN_H_
