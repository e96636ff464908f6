#include "model/table.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "sys/error.h"

namespace natjoin {

std::size_t table::row_count() const {
  if (columns.empty()) return 0;
  const column_slot& first = columns.front();
  return first.rows ? first.rows->rows() : first.source->row_count();
}

void table::add_column(std::string_view name, std::shared_ptr<const values> source,
                       std::shared_ptr<const row_path> rows) {
  columns.push_back({std::move(source), std::move(rows)});
  try {
    index.add(name, columns.size() - 1);
  } catch (...) {
    columns.pop_back();  // a failed add leaves the table as it was
    throw;
  }
}

table& lookup(tables& registry, std::string_view name) {
  auto found = registry.find(name);
  if (found == registry.end()) found = registry.emplace(std::string(name), table{}).first;
  return found->second;
}

}  // namespace natjoin
