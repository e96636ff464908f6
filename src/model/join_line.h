// What a join line asks for: the names of the tables to join, in order.
#ifndef NATJOIN_MODEL_JOIN_LINE_H_
#define NATJOIN_MODEL_JOIN_LINE_H_

#include <cstddef>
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
  // The names of the file's blocks, in file order, viewing their headers:
  // where a name of the join line that no block defines may have come from.
  // The first `blocks_kept` only, which suggestions look at: a file of a
  // million blocks keeps no million names for them.
  static constexpr std::size_t blocks_kept = 10000;
  std::vector<std::string_view> blocks{};
  // The name of the last block named "result", in its header, or null.
  const char* result_block = nullptr;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_JOIN_LINE_H_
