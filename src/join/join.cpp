#include "join/join.h"

#include <array>
#include <cassert>
#include <memory>

#include "error.h"
#include "join/joiner.h"
#include "join/key_groups.h"
#include "join/matcher.h"

namespace natjoin {
namespace {

// Collects the pairs of a join in output order. The left rows stay implicit
// while every left row so far has paired exactly once, in order, which is
// the rule for a lookup through a foreign key.
class pair_collector {
 public:
  explicit pair_collector(std::size_t expected) : right_rows_(std::make_shared<row_map>()) {
    right_rows_->reserve(expected);
  }

  void add(std::size_t left_row, std::span<const row_id> right_rows) {
    if (!left_rows_ && (right_rows.size() != 1 || left_row != right_rows_->size())) {
      // The first departure: spell out the left rows paired so far.
      left_rows_ = std::make_shared<row_map>();
      left_rows_->reserve(right_rows_->capacity());
      for (std::size_t k = 0; k < right_rows_->size(); ++k)
        left_rows_->push_back(static_cast<row_id>(k));
    }
    right_rows_->insert(right_rows_->end(), right_rows.begin(), right_rows.end());
    if (left_rows_)
      left_rows_->insert(left_rows_->end(), right_rows.size(), static_cast<row_id>(left_row));
  }

  // Requires: `left_count` left rows were offered, matched or not.
  row_pairs finish(std::size_t left_count) {
    if (!left_rows_ && right_rows_->size() != left_count) {
      add(left_count, {});  // the trailing left rows went unpaired
    }
    return {std::move(left_rows_), std::move(right_rows_)};
  }

 private:
  std::shared_ptr<row_map> left_rows_;
  std::shared_ptr<row_map> right_rows_;
};

}  // namespace

std::string join(tables& registry, const std::string& left_name, const std::string& right_name) {
  // std::map never moves its entries, so `left` survives the insertion that
  // looking up the right name may make. Both may be the same entry.
  const table& left = lookup(registry, left_name);
  const table& right = lookup(registry, right_name);

  const matcher keys(left, right);
  const key_groups groups(keys, right.row_count());

  // Probe every left row in order, hashing a few rows ahead so that the
  // slot of a later row is on its way while this one is compared. With a
  // type clash, a matching pair is one that row-by-row comparison fails on.
  const std::size_t left_count = left.row_count();
  pair_collector pairs(left_count);
  constexpr std::size_t ahead = 8;
  std::array<std::uint64_t, ahead> hashes{};
  for (std::size_t i = 0; i < ahead && i < left_count; ++i) {
    hashes[i] = groups.left_hash(i);
    groups.prefetch(hashes[i]);
  }
  for (std::size_t i = 0; i < left_count; ++i) {
    const std::uint64_t hash = hashes[i % ahead];
    if (i + ahead < left_count) {
      hashes[i % ahead] = groups.left_hash(i + ahead);
      groups.prefetch(hashes[i % ahead]);
    }
    const std::span<const row_id> matched = groups.find(i, hash);
    if (matched.empty()) continue;
    if (keys.has_clash()) throw error(keys.clash_message());
    pairs.add(i, matched);
  }

  table joined = joiner(left, right).result_table(pairs.finish(left_count));
  lookup(registry, "result") = std::move(joined);
  return "result";
}

std::string fold(tables& registry, const std::vector<std::string>& names) {
  assert(!names.empty());
  std::string current = names.front();
  for (std::size_t k = 1; k < names.size(); ++k) current = join(registry, current, names[k]);
  return current;
}

}  // namespace natjoin
