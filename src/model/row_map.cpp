#include "model/row_map.h"

#include <utility>

#include "sys/error.h"

namespace natjoin {

row_path::row_path(std::shared_ptr<const row_path> before, std::shared_ptr<const row_map> map)
    : before_(std::move(before)), map_(std::move(map)) {
  rows_ = before_ ? before_->rows_ : map_->size();
  if (before_ && before_->near_count_ < near_limit) {
    far_ = before_->far_;  // kept alive by before_, which holds it
    near_ = before_->near_;
    near_count_ = before_->near_count_;
  } else {
    far_ = before_.get();
  }
  near_[near_count_++] = map_->data();
}

void row_count_too_large(std::uint64_t rows) {
  throw too_large("a table of %llu rows: a table holds at most %llu",
                  static_cast<unsigned long long>(rows), static_cast<unsigned long long>(max_rows));
}

}  // namespace natjoin
