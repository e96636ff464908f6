#include "join/matcher.h"

#include "error.h"

namespace natjoin {

matcher::matcher(const std::vector<common_column>& common) {
  left_keys.reserve(common.size());
  right_keys.reserve(common.size());
  for (const common_column& c : common) {
    if (c.left.is_string() != c.right.is_string()) {
      // No pair compares a column after the first clash.
      clash_message_ = c.left.is_string() ? msg::ints_type_error : msg::chars_type_error;
      clash_ = c;
      return;
    }
    left_keys.push_back(c.left);
    right_keys.push_back(c.right);
  }
}

}  // namespace natjoin
