#include "join/key_columns.h"

#include "error.h"

namespace natjoin {

void matcher::add(const common_column& c) {
  if (c.left.is_string() != c.right.is_string()) {
    clash_message_ = c.left.is_string() ? msg::ints_type_error : msg::chars_type_error;
    clash_ = c;
    return;
  }
  left_keys.push_back(c.left);
  right_keys.push_back(c.right);
}

bool same_key(const key_columns& a, std::size_t a_row, const key_columns& b, std::size_t b_row) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].is_string()) {
      if (!same_text(a[k].string_at(a_row), b[k].string_at(b_row))) return false;
    } else {
      if (a[k].int_at(a_row) != b[k].int_at(b_row)) return false;
    }
  }
  return true;
}

}  // namespace natjoin
