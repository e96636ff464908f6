// What a join line asks for: the names of the tables to join, in order.
#ifndef NATJOIN_MODEL_JOIN_LINE_H_
#define NATJOIN_MODEL_JOIN_LINE_H_

#include <string>
#include <vector>

namespace natjoin {

// The names of a join line, in order, repeats kept, and where each stands
// in the query text (null where no text holds it).
struct join_line {
  std::vector<std::string> names;
  std::vector<const char*> places;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_JOIN_LINE_H_
