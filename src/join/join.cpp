#include "join/join.h"

#include <cassert>

namespace natjoin {
namespace {

// An operand never registered reads as a table without columns or rows.
const table& registered(const tables& registry, std::string_view name) {
  static const table empty;
  const auto found = registry.find(name);
  return found == registry.end() ? empty : found->second;
}

}  // namespace

const table& fold(tables& registry, const std::vector<std::string>& names,
                  const join_context& context) {
  assert(!names.empty());
  const table& first = registered(registry, names.front());
  if (names.size() == 1) return first;

  joiner so_far(first, context);
  for (std::size_t k = 1; k < names.size(); ++k) {
    if (k >= 2 && names[k] == result_name) {
      // "result" names the join so far: a self-join of it.
      const table snapshot = so_far.result_table();
      so_far.join(snapshot);
    } else {
      so_far.join(registered(registry, names[k]));
    }
  }
  table& result = lookup(registry, result_name);
  result = so_far.result_table();
  return result;
}

}  // namespace natjoin
