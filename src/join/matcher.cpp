#include "join/matcher.h"

#include <cstring>

#include "error.h"

namespace natjoin {
namespace {

constexpr std::uint64_t k_mul = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t combine(std::uint64_t h, std::uint64_t word) {
  return ((h << 5 | h >> 59) ^ word) * k_mul;
}

std::uint64_t hash_text(std::uint64_t h, std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  h = combine(h, n);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = combine(h, word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = combine(h, word);
  }
  return h;
}

}  // namespace

matcher::matcher(const table& left, const table& right) {
  // Both indexes are in name order: walk them together, stopping at the
  // first clash, since no pair compares a column after it.
  auto l = left.index.begin();
  auto r = right.index.begin();
  while (l != left.index.end() && r != right.index.end() && !has_clash()) {
    if (l->first < r->first) {
      ++l;
    } else if (r->first < l->first) {
      ++r;
    } else {
      const column_view lv = left.view(l->second);
      const column_view rv = right.view(r->second);
      if (lv.is_string() != rv.is_string()) {
        clash_message_ = lv.is_string() ? msg::ints_type_error : msg::chars_type_error;
      } else {
        left_keys.push_back(lv);
        right_keys.push_back(rv);
      }
      ++l;
      ++r;
    }
  }
}

std::uint64_t key_hash(const key_columns& keys, std::size_t row) {
  std::uint64_t h = 0;
  for (const column_view& column : keys) {
    if (column.is_string()) {
      h = hash_text(h, column.string_at(row));
    } else {
      h = combine(h, static_cast<std::uint32_t>(column.int_at(row)));
    }
  }
  return mix(h);
}

bool same_key(const key_columns& a, std::size_t a_row, const key_columns& b, std::size_t b_row) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].is_string()) {
      if (a[k].string_at(a_row) != b[k].string_at(b_row)) return false;
    } else {
      if (a[k].int_at(a_row) != b[k].int_at(b_row)) return false;
    }
  }
  return true;
}

}  // namespace natjoin
