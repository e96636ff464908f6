#include "join/join.h"

#include <cassert>

#include "error.h"
#include "join/joiner.h"
#include "join/key_groups.h"
#include "join/matcher.h"

namespace natjoin {

std::string join(tables& registry, const std::string& left_name, const std::string& right_name) {
  // std::map never moves its entries, so `left` survives the insertion that
  // looking up the right name may make. Both may be the same entry.
  const table& left = lookup(registry, left_name);
  const table& right = lookup(registry, right_name);

  const matcher keys(left, right);
  const key_groups groups(keys, right.row_count());

  // Probe every left row in order. With a type clash, a matching pair is one
  // that a row-by-row comparison would fail on.
  big_vector<row_id> left_group(left.row_count());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < left_group.size(); ++i) {
    const row_id group = groups.find(i);
    left_group[i] = group;
    if (group == key_groups::none) continue;
    if (keys.has_clash()) throw error(keys.clash_message());
    matches += groups.rows(group).size();
  }

  table joined = joiner(left, right).result_table(left_group, groups, matches);
  lookup(registry, "result") = std::move(joined);
  return "result";
}

std::string fold(tables& registry, const std::vector<std::string>& names) {
  assert(!names.empty());
  std::string current = names.front();
  for (std::size_t k = 1; k < names.size(); ++k) current = join(registry, current, names[k]);
  return current;
}

}  // namespace natjoin
