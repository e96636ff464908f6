// What a join line asks for: the names of the tables to join, in order.
#ifndef NATJOIN_MODEL_JOIN_LINE_H_
#define NATJOIN_MODEL_JOIN_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace natjoin {

// The names of a join line, in order, repeats kept, and where each stands
// in the query text (null where no text holds it).
struct join_line {
  std::vector<std::string> names;
  std::vector<const char*> places;
  // The file is one line of carriage returns: no block could be read, which
  // its warning says once for every name.
  bool blocks_unread = false;
  // The name of every block of the file, in file order, viewing its header:
  // where a name of the join line that no block defines may have come from.
  std::vector<std::string_view> blocks{};
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_JOIN_LINE_H_
