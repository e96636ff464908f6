// Warnings: input that natjoin reads, but perhaps not as its writer meant
// (a number "1.5" read as 1, words after a row, a join on no common column).
// They go to standard error only; the output and the exit status are as
// without them.
#ifndef NATJOIN_WARNINGS_H_
#define NATJOIN_WARNINGS_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "error.h"

namespace natjoin {

class warnings {
 public:
  // The most warnings kept; the rest are only counted.
  static constexpr std::size_t kept_limit = 10;

  // A warning about the byte `at` of the query text (null: about no place).
  // Cheap when the limit is reached: `make` is called only for a kept one.
  template <class Make>
  void add(const char* at, Make make) {
    ++count_;
    if (kept_.size() < kept_limit) kept_.push_back({at, make()});
  }

  // The kept warnings, in the order they were found.
  const std::vector<note>& kept() const { return kept_; }
  // All warnings, kept or not.
  std::size_t count() const { return count_; }

 private:
  std::vector<note> kept_;
  std::size_t count_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_WARNINGS_H_
