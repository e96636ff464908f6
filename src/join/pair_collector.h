// Collecting the row pairs of a join as the left rows are probed.
//
// One thread probes the left rows from the first up into a pair_collector;
// a second probes chunks of them from the last down into chunk_pairs, which
// hands them to the first in left row order once the two have met.
#ifndef NATJOIN_JOIN_PAIR_COLLECTOR_H_
#define NATJOIN_JOIN_PAIR_COLLECTOR_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "join/joiner.h"
#include "model/table.h"

namespace natjoin {

// Collects the pairs of a join in output order, for the left rows from
// `first_left` on. The left rows stay implicit while every left row so far
// has paired exactly once, in order, which is the rule for a lookup through
// a foreign key.
class pair_collector {
 public:
  pair_collector(std::size_t first_left, std::size_t expected)
      : first_left_(first_left), right_rows_(std::make_shared<row_map>()) {
    right_rows_->reserve(expected);
  }

  void add(std::size_t left_row, std::span<const row_id> right_rows) {
    if (right_rows.size() == 1) {  // the commonest: one pair, appended in place
      if (!left_rows_) {
        if (left_row == next_implicit()) {
          right_rows_->push_back(right_rows.front());
          return;
        }
        spell_out();
      }
      right_rows_->push_back(right_rows.front());
      left_rows_->push_back(static_cast<row_id>(left_row));
      return;
    }
    if (!left_rows_) spell_out();
    right_rows_->insert(right_rows_->end(), right_rows.begin(), right_rows.end());
    left_rows_->insert(left_rows_->end(), right_rows.size(), static_cast<row_id>(left_row));
  }

  // Ends the collection at left row `left_end`. Requires: the left rows up
  // to there were offered, matched or not.
  void finish(std::size_t left_end) {
    if (!left_rows_ && next_implicit() != left_end) spell_out();  // trailing rows went unpaired
  }

  // Appends the pairs of the left rows from `first_left` on, where this
  // collection finished: their right rows, and their left rows, or null
  // when each of those left rows paired once, in order.
  void append(std::size_t first_left, std::span<const row_id> right, const row_id* left) {
    if (left != nullptr && !left_rows_) spell_out();
    right_rows_->insert(right_rows_->end(), right.begin(), right.end());
    if (!left_rows_) return;
    if (left != nullptr) {
      left_rows_->insert(left_rows_->end(), left, left + right.size());
    } else {
      for (std::size_t k = 0; k < right.size(); ++k)
        left_rows_->push_back(static_cast<row_id>(first_left + k));
    }
  }

  // Requires: finished, and collected from left row 0.
  row_pairs take() { return {std::move(left_rows_), std::move(right_rows_)}; }

 private:
  std::size_t next_implicit() const { return first_left_ + right_rows_->size(); }

  // The first departure: spell out the left rows paired so far.
  void spell_out() {
    left_rows_ = std::make_shared<row_map>();
    left_rows_->reserve(right_rows_->capacity());
    for (std::size_t k = 0; k < right_rows_->size(); ++k)
      left_rows_->push_back(static_cast<row_id>(first_left_ + k));
  }

  std::size_t first_left_;
  std::shared_ptr<row_map> left_rows_;
  std::shared_ptr<row_map> right_rows_;
};

// Collects the pairs of chunks of left rows probed in any order, each chunk
// from its first row up, into two arrays that all the chunks share: each
// chunk's pairs after those of the chunk before. A chunk keeps its left rows
// implicit as a pair_collector does.
//
// Shared, not in arrays of each chunk's own: those, sized to a chunk's share
// of the pairs and trimmed to what it found, were each too small for a huge
// page, and the probing thread took their pages 4 KiB at a time, some 10 us
// a page here. strkey's run took 613 page faults instead of 222, and 100.7 ms
// instead of 95.2 (medians of 21 alternated whole runs; chain 114 -> 108 ms).
class chunk_pairs {
 public:
  // Room for `expected` pairs in all: taken as the pairs come.
  explicit chunk_pairs(std::size_t expected) {
    right_.reserve(expected);
    left_.reserve(expected);
  }

  // Starts the chunk of the left rows from `first_left` on.
  void start(std::size_t first_left) { chunks_.push_back({first_left, right_.size(), implicit}); }

  void add(std::size_t left_row, std::span<const row_id> right_rows) {
    chunk& c = chunks_.back();
    if (c.left_begin == implicit) {
      if (right_rows.size() == 1 && left_row == c.first_left + (right_.size() - c.right_begin)) {
        right_.push_back(right_rows.front());
        return;
      }
      spell_out(c);
    }
    right_.insert(right_.end(), right_rows.begin(), right_rows.end());
    left_.insert(left_.end(), right_rows.size(), static_cast<row_id>(left_row));
  }

  // Ends the chunk at left row `left_end`. Requires: the left rows up to
  // there were offered, matched or not.
  void finish(std::size_t left_end) {
    chunk& c = chunks_.back();
    if (c.left_begin == implicit && c.first_left + (right_.size() - c.right_begin) != left_end) {
      spell_out(c);
    }
  }

  // Appends the pairs of every chunk to `pairs`, in left row order.
  // Requires: the chunks follow one another, and `pairs` finished where the
  // first of them starts.
  void append_to(pair_collector& pairs) const {
    std::vector<std::size_t> order(chunks_.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return chunks_[a].first_left < chunks_[b].first_left;
    });
    for (const std::size_t k : order) {
      const chunk& c = chunks_[k];
      const std::size_t right_end =
          k + 1 < chunks_.size() ? chunks_[k + 1].right_begin : right_.size();
      const row_id* const left = c.left_begin == implicit ? nullptr : left_.data() + c.left_begin;
      pairs.append(c.first_left, {right_.data() + c.right_begin, right_end - c.right_begin}, left);
    }
  }

 private:
  // The left_begin of a chunk whose left rows are implicit.
  static constexpr std::size_t implicit = static_cast<std::size_t>(-1);

  struct chunk {
    std::size_t first_left;
    std::size_t right_begin;  // where its pairs start in right_
    std::size_t left_begin;   // and their left rows in left_; `implicit` while they are
  };

  // The chunk's first departure: spell out its left rows paired so far.
  void spell_out(chunk& c) {
    c.left_begin = left_.size();
    for (std::size_t k = 0; k < right_.size() - c.right_begin; ++k)
      left_.push_back(static_cast<row_id>(c.first_left + k));
  }

  row_map right_;
  row_map left_;  // only those of chunks that spelled them out
  std::vector<chunk> chunks_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_PAIR_COLLECTOR_H_
