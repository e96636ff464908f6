/*
 * Packs a column and its row mapping into two pointers whose low bits tell the kinds apart;
 * readers must subtract the tag before dereferencing.
 */
#include "model/column_view.h"

namespace natjoin {

column_view::column_view(const values& source, const row_id* rows) : rows_(rows) {
  if (source.is_string != 0) {
    // Cast to strings before tagging, since text_column() turns the address straight back into a
    // strings.
    column_ = reinterpret_cast<const char*>(&static_cast<const strings&>(source)) + 1;
  } else {
    column_ = reinterpret_cast<const char*>(static_cast<const ints&>(source).values_data());
  }
}

column_view::column_view(const column_slot& slot) : column_view(*slot.source, nullptr) {
  if (!slot.rows) return;
  if (!slot.rows->before()) {
    rows_ = slot.rows->map().data();
  } else {
    // Odd, so is_chained() holds and source_row() goes through chained_row(), which takes the 1
    // off.
    rows_ = reinterpret_cast<const row_id*>(reinterpret_cast<const char*>(slot.rows) + 1);
  }
}

std::size_t column_view::chained_row(std::size_t row) const {
  return reinterpret_cast<const row_path*>(reinterpret_cast<const char*>(rows_) - 1)
      ->source_row(row);
}

std::string column_view::type_name() const {
  return is_string() ? text_column().type_name() : "int";
}

}  // namespace natjoin
