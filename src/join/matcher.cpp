/*
 * Files each common column under the paired key lists or as the clash.
 */
#include "join/matcher.h"

#include "error.h"

namespace natjoin {

void matcher::add(const common_column& c) {
  if (c.left.is_string() != c.right.is_string()) {
    clash_message_ = c.left.is_string() ? msg::ints_type_error : msg::chars_type_error;
    clash_ = c;
    return;
  }
  // Both lists grow together, so one index names one common column.
  left_keys.push_back(c.left);
  right_keys.push_back(c.right);
}

}  // namespace natjoin
