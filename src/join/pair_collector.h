// Collecting the row pairs of a join as the left rows are probed.
//
// One thread probes the left rows from the first up into a pair_collector;
// a second probes chunks of them from the last down into chunk_pairs, which
// hands them to the first in left row order once the two have met.
#ifndef NATJOIN_JOIN_PAIR_COLLECTOR_H_
#define NATJOIN_JOIN_PAIR_COLLECTOR_H_

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "model/table.h"

namespace natjoin {

// The row pairs of one join, in the order of the joined rows: joined row k
// pairs left row left_rows[k] with right row right_rows[k]. A null
// `left_rows` means left row k itself: every left row paired exactly once.
struct row_pairs {
  std::shared_ptr<const row_map> left_rows;
  std::shared_ptr<const row_map> right_rows;
};

// Collects the pairs of a join in output order, from left row 0 on. The
// left rows stay implicit while every left row so far has paired exactly
// once, in order, which is the rule for a lookup through a foreign key.
class pair_collector {
 public:
  explicit pair_collector(std::size_t expected) : right_rows_(std::make_shared<row_map>()) {
    right_rows_->reserve(expected);
  }

  // Flattened: with the calls to it in two probing loops (joiner.cpp),
  // GCC kept the vectors' push_back out of line.
  [[gnu::flatten]] void add(std::size_t left_row, std::span<const row_id> right_rows) {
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
  // collection finished, each of which paired once, in order: their right
  // rows.
  void append(std::size_t first_left, std::span<const row_id> right) {
    right_rows_->insert(right_rows_->end(), right.begin(), right.end());
    if (!left_rows_) return;
    for (std::size_t k = 0; k < right.size(); ++k)
      left_rows_->push_back(static_cast<row_id>(first_left + k));
  }
  // The same for any pairs: (left row, right row) after one another.
  void append_pairs(std::span<const row_id> pairs) {
    if (!left_rows_) spell_out();
    for (std::size_t k = 0; k < pairs.size(); k += 2) {
      left_rows_->push_back(pairs[k]);
      right_rows_->push_back(pairs[k + 1]);
    }
  }

  // Requires: finished.
  row_pairs take() { return {std::move(left_rows_), std::move(right_rows_)}; }

 private:
  std::size_t next_implicit() const { return right_rows_->size(); }

  // The first departure: spell out the left rows paired so far.
  void spell_out() {
    left_rows_ = std::make_shared<row_map>();
    left_rows_->reserve(right_rows_->capacity());
    for (std::size_t k = 0; k < right_rows_->size(); ++k)
      left_rows_->push_back(static_cast<row_id>(k));
  }

  std::shared_ptr<row_map> left_rows_;
  std::shared_ptr<row_map> right_rows_;
};

// Collects the pairs of chunks of left rows probed from the last chunk down,
// each chunk from its first row up, into one array that all the chunks
// share: each chunk's entries after those of the chunk before. A chunk whose left rows
// are implicit (as in a pair_collector) holds its right rows; one that
// spelled them out holds (left row, right row) pairs.
//
// Shared, not in arrays of each chunk's own: those, sized to a chunk's share
// of the pairs and trimmed to what it found, were each too small for a huge
// page, and the probing thread took their pages 4 KiB at a time (strkey,
// chain; doc/performance.md). One array, not one of right rows and one of
// left rows: a second thread's pairs then fit fewer huge pages.
class chunk_pairs {
 public:
  // Room for `expected` pairs in all: taken as the pairs come.
  explicit chunk_pairs(std::size_t expected) { entries_.reserve(expected); }

  // Starts the chunk of the left rows from `first_left` on.
  void start(std::size_t first_left) { chunks_.push_back({first_left, entries_.size(), false}); }

  [[gnu::flatten]] void add(std::size_t left_row, std::span<const row_id> right_rows) {
    chunk& c = chunks_.back();
    if (!c.spelled) {
      if (right_rows.size() == 1 && left_row == c.first_left + (entries_.size() - c.begin)) {
        entries_.push_back(right_rows.front());
        return;
      }
      spell_out(c);
    }
    for (const row_id right : right_rows) {
      entries_.push_back(static_cast<row_id>(left_row));
      entries_.push_back(right);
    }
  }

  // Ends the chunk at left row `left_end`. Requires: the left rows up to
  // there were offered, matched or not.
  void finish(std::size_t left_end) {
    chunk& c = chunks_.back();
    if (!c.spelled && c.first_left + (entries_.size() - c.begin) != left_end) spell_out(c);
  }

  // Appends the pairs of every chunk to `pairs`, in left row order: the
  // chunk started last first. Requires: each chunk started ends where the
  // one started before it begins, and `pairs` finished where the last one
  // started begins.
  void append_to(pair_collector& pairs) const {
    for (std::size_t k = chunks_.size(); k-- > 0;) {
      const chunk& c = chunks_[k];
      const std::size_t end = k + 1 < chunks_.size() ? chunks_[k + 1].begin : entries_.size();
      const std::span<const row_id> entries(entries_.data() + c.begin, end - c.begin);
      if (c.spelled) {
        pairs.append_pairs(entries);
      } else {
        pairs.append(c.first_left, entries);
      }
    }
  }

 private:
  struct chunk {
    std::size_t first_left;
    std::size_t begin;  // where its entries start
    bool spelled;       // whether they are pairs, not right rows
  };

  // The chunk's first departure: its right rows so far become pairs with
  // their left rows, in place, from the last.
  void spell_out(chunk& c) {
    const std::size_t paired = entries_.size() - c.begin;
    entries_.resize(c.begin + 2 * paired);
    row_id* const at = entries_.data() + c.begin;
    for (std::size_t k = paired; k-- > 0;) {
      at[2 * k + 1] = at[k];
      at[2 * k] = static_cast<row_id>(c.first_left + k);
    }
    c.spelled = true;
  }

  row_map entries_;
  std::vector<chunk> chunks_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_PAIR_COLLECTOR_H_
