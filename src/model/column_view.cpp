#include "model/column_view.h"

namespace natjoin {

column_view::column_view(const column_slot& slot) {
  const values& source = *slot.source;
  if (source.is_string != 0) {
    column_ = reinterpret_cast<const char*>(&static_cast<const strings&>(source)) + 1;
  } else {
    column_ = reinterpret_cast<const char*>(static_cast<const ints&>(source).values_data());
  }
  if (slot.rows) rows_ = slot.rows->data();
}

std::string column_view::type_name() const {
  return is_string() ? text_column().type_name() : "int";
}

}  // namespace natjoin
