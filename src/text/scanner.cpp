#include "text/scanner.h"

#include <array>
#include <limits>

#include "error.h"

namespace natjoin {
namespace {

// Bytes that end a word: the three punctuation marks and the space.
constexpr std::array<bool, 256> word_end = [] {
  std::array<bool, 256> t{};
  t[static_cast<unsigned char>('(')] = true;
  t[static_cast<unsigned char>(')')] = true;
  t[static_cast<unsigned char>(',')] = true;
  t[static_cast<unsigned char>(' ')] = true;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The kind a word takes on its own (never punctuation or the end).
token_kind classify_word(std::string_view word) {
  if (word.empty()) return tok_ident;
  if (is_digit(word.front())) return tok_number;
  if (word == "int") return tok_int;
  if (word == "char") return tok_char;
  if (word == "join") return tok_join;
  if (word.front() == '\'' && word.back() == '\'') return tok_string;
  return tok_ident;
}

}  // namespace

void scanner::next() {
  if (input_.empty()) {
    kind = tok_end;
    return;
  }
  std::size_t start = 0;
  while (start < input_.size() && input_[start] == ' ') ++start;
  input_.remove_prefix(start);
  if (!input_.empty()) {
    switch (input_.front()) {
      case '(':
        kind = tok_lparen;
        input_.remove_prefix(1);
        return;
      case ')':
        kind = tok_rparen;
        input_.remove_prefix(1);
        return;
      case ',':
        kind = tok_comma;
        input_.remove_prefix(1);
        return;
      default:
        break;
    }
  }
  // A line that held only spaces leaves the empty word here: an identifier
  // with empty text, and only the call after it reports the end.
  std::size_t end = 0;
  while (end < input_.size() && !word_end[static_cast<unsigned char>(input_[end])]) ++end;
  token_ = input_.substr(0, end);
  input_.remove_prefix(end);
  kind = classify_word(token_);
}

void scanner::expect(token_kind k) {
  if (!accept(k)) throw error(msg::failed_expect);
}

void scanner::assert_kind(token_kind k) const {
  if (kind != k) throw error(msg::failed_assert);
}

std::int32_t scanner::number() const {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  std::int32_t value = 0;
  for (const char c : token_) {
    if (!is_digit(c)) break;
    const int digit = c - '0';
    // Checked before the multiply, so the value never leaves the range.
    if (value > (max - digit) / 10) throw error(msg::number_out_of_range);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace natjoin
