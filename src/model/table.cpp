#include "model/table.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "sys/error.h"

namespace natjoin {

column_view::column_view(const column_slot& slot) {
  const values& source = *slot.source;
  if (source.is_string != 0) {
    column_ = reinterpret_cast<const char*>(&static_cast<const strings&>(source)) + 1;
  } else {
    column_ = reinterpret_cast<const char*>(static_cast<const ints&>(source).data.data());
  }
  if (slot.rows) rows_ = slot.rows->data();
}

std::string column_view::type_name() const {
  return is_string() ? text_column().type_name() : "int";
}

std::size_t table::row_count() const {
  if (columns.empty()) return 0;
  const column_slot& first = columns.front();
  return first.rows ? first.rows->size() : first.source->row_count();
}

const std::vector<name_index::entry>& name_index::sorted() const {
  if (!sorted_) {
    std::sort(entries_.begin(), entries_.end(),
              [](const entry& a, const entry& b) { return a.first < b.first; });
    sorted_ = true;
  }
  return entries_;
}

name_index::const_iterator name_index::find(std::string_view name) const {
  const std::vector<entry>& all = sorted();
  const auto found = std::lower_bound(
      all.begin(), all.end(), name, [](const entry& e, std::string_view n) { return e.first < n; });
  return found != all.end() && found->first == name ? found : all.end();
}

void table::add_column(std::string_view name, std::shared_ptr<const values> source,
                       std::shared_ptr<const row_map> rows) {
  columns.push_back({std::move(source), std::move(rows)});
  try {
    index.add(name, columns.size() - 1);
  } catch (...) {
    columns.pop_back();  // a failed add leaves the table as it was
    throw;
  }
}

void row_count_too_large(std::uint64_t rows) {
  throw too_large("a table of %llu rows: a table holds at most %llu",
                  static_cast<unsigned long long>(rows), static_cast<unsigned long long>(max_rows));
}

table& lookup(tables& registry, std::string_view name) {
  auto found = registry.find(name);
  if (found == registry.end()) found = registry.emplace(std::string(name), table{}).first;
  return found->second;
}

}  // namespace natjoin
