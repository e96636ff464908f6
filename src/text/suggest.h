// Near misses: the name a person most likely meant, for a suggestion in a
// diagnostic ("did you mean 'departments'?").
//
// A name is a likely slip for another when the two differ only in case, in
// blanks around them (a tab before a header's name) or in characters that do
// not show or look like others (a zero-width space, a typographic quote;
// text/characters.h), or by a few edits:
// a byte put in, left out, changed, or two neighbours swapped, counted on
// the names in lower case. Short names take fewer edits, since any two short
// names are a few edits apart: none below 3 bytes, one up to 5, two from 6.
// A suggestion is made only when one name is the closest: with two at the
// same distance, neither is likely right.
#ifndef NATJOIN_TEXT_SUGGEST_H_
#define NATJOIN_TEXT_SUGGEST_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace natjoin {

// True when `a` and `b` differ in the case of ASCII letters at most.
bool same_but_case(std::string_view a, std::string_view b);

// How far `typed` is from `meant` as a slip: 0 for a difference of case, of
// blanks around them or of such characters alone, else the edits between
// them; none when they are equal, or too far apart to be a slip.
std::optional<std::size_t> slip_distance(std::string_view typed, std::string_view meant);

// The one candidate that a slip is closest to, of those offered one at a
// time with their slip_distance: none when none is close enough, or two
// different ones are equally close.
template <class Candidate>
class closest_slip {
 public:
  void offer(std::optional<std::size_t> distance, const Candidate& candidate) {
    if (!distance) return;
    if (!best_ || *distance < distance_) {
      best_ = candidate;
      distance_ = *distance;
      tie_ = false;
    } else if (*distance == distance_ && !(candidate == *best_)) {
      tie_ = true;
    }
  }
  std::optional<Candidate> best() const { return tie_ ? std::nullopt : best_; }

 private:
  std::optional<Candidate> best_;
  std::size_t distance_ = 0;
  bool tie_ = false;
};

// The position in `names` of the one name that `typed` is most likely a
// slip for; none when no name is, or two are equally. Looks at the first
// `most` names only, so that a file of a million names costs no more than
// one of ten thousand.
std::optional<std::size_t> closest_name(std::string_view typed,
                                        std::span<const std::string_view> names,
                                        std::size_t most = 10000);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_SUGGEST_H_
