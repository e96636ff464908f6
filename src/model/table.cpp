/*
 * Adds columns to a table so that a failed add undoes itself, and finds or creates tables by name.
 * The owning add_column stores the owners first, then passes raw pointers to the slot overload,
 * which extends columns and index together; each undoes only its own step.
 */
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
  // A joined column counts its path's rows, not those of the loaded column it reads.
  return first.rows ? first.rows->rows() : first.source->row_count();
}

void table::add_column(std::string_view name, std::shared_ptr<const values> source,
                       std::shared_ptr<const row_path> rows) {
  // Taken before the moves below empty both shared pointers.
  const column_slot slot{source.get(), rows.get()};
  const std::size_t kept = owners_.size();
  try {
    keep(std::move(source));
    if (slot.rows != nullptr) keep(std::move(rows));
    add_column(name, slot);
  } catch (...) {
    owners_.resize(kept);  // a failed add leaves the table as it was
    throw;
  }
}

void name_too_long(std::size_t bytes) {
  throw too_large("a name of %llu bytes: it takes at most 2^32 - 1",
                  static_cast<unsigned long long>(bytes));
}

void table::add_column(std::string_view name, column_slot slot) {
  if (columns.size() >= UINT32_MAX) {
    throw too_large("a table of %llu columns: it takes at most 2^32 - 1",
                    static_cast<unsigned long long>(columns.size() + 1));
  }
  columns.push_back(slot);
  try {
    // The slot is already in, so the third column gets position 2.
    index.add(name, static_cast<std::uint32_t>(columns.size() - 1));
  } catch (...) {
    columns.pop_back();  // a failed add leaves the table as it was
    throw;
  }
}

table& lookup(tables& registry, std::string_view name) {
  auto found = registry.find(name);
  // The name is copied into a key only when no table has it.
  if (found == registry.end()) found = registry.emplace(std::string(name), table{}).first;
  return found->second;
}

}  // namespace natjoin
