#include "text/suggest.h"

#include <algorithm>
#include <array>
#include <string>

#include "text/characters.h"

namespace natjoin {
namespace {

// Names longer than this are never slips for one another: the edits are
// counted in a table of this many bytes squared.
constexpr std::size_t longest = 64;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The edits between `a` and `b` in lower case (the restricted form of
// Damerau's distance: a swap of neighbours is one edit).
std::size_t edits(std::string_view a, std::string_view b) {
  // Only the cells below and right of the first row and column are read
  // before they are written.
  std::array<std::array<unsigned char, longest + 1>, longest + 1> d;  // NOLINT: see above
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<unsigned char>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<unsigned char>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      int cell = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        cell = std::min(cell, d[i - 2][j - 2] + 1);
      }
      d[i][j] = static_cast<unsigned char>(cell);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

bool same_but_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::size_t> slip_distance(std::string_view typed, std::string_view meant) {
  if (typed == meant) return std::nullopt;
  const std::string_view a = trimmed(typed);
  const std::string_view b = trimmed(meant);
  if (same_but_case(a, b)) return 0;
  // A name pasted with a character that does not show or looks like
  // another: the name it was meant as.
  if (has_non_ascii(a) || has_non_ascii(b)) {
    const std::string plain_a = plain_form(a);
    const std::string plain_b = plain_form(b);
    if ((plain_a != a || plain_b != b) && same_but_case(trimmed(plain_a), trimmed(plain_b)))
      return 0;
  }
  const std::size_t shorter = std::min(a.size(), b.size());
  const std::size_t allowed = shorter < 3 ? 0 : shorter <= 5 ? 1 : 2;
  if (allowed == 0 || a.size() > longest || b.size() > longest) return std::nullopt;
  const std::size_t apart = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (apart > allowed) return std::nullopt;
  const std::size_t count = edits(a, b);
  if (count > allowed) return std::nullopt;
  return count;
}

std::optional<std::size_t> closest_name(std::string_view typed,
                                        std::span<const std::string_view> names, std::size_t most) {
  // Two positions of one name are one candidate.
  struct position {
    std::span<const std::string_view> names;
    std::size_t k;
    bool operator==(const position& other) const { return names[k] == names[other.k]; }
  };
  closest_slip<position> closest;
  for (std::size_t k = 0; k < names.size() && k < most; ++k) {
    closest.offer(slip_distance(typed, names[k]), position{names, k});
  }
  const std::optional<position> best = closest.best();
  return best ? std::optional<std::size_t>(best->k) : std::nullopt;
}

}  // namespace natjoin
