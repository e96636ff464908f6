#include "text/scanner.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "sys/error.h"
#include "text/characters.h"
#include "text/word_bytes.h"

namespace natjoin {
namespace {

// The bytes that end a word, as a table.
constexpr std::array<bool, 256> ending_word = [] {
  std::array<bool, 256> t{};
  for (const char c : word_ending_bytes) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// A word that is neither a number nor a quoted text: a keyword or a name.
// Out of line: row lines rarely hold one, and the comparisons would make
// every call of next() set up a frame.
[[gnu::noinline]] token_kind keyword_or_name(std::string_view word) {
  if (word == "int") return tok_int;
  if (word == "char") return tok_char;
  if (word == "join") return tok_join;
  return tok_ident;
}

// The kind a word takes on its own (never punctuation or the end). No
// keyword begins with a digit or a quote.
token_kind classify_word(std::string_view word) {
  if (word.empty()) return tok_ident;
  if (is_digit(word.front())) return tok_number;
  if (word.front() == '\'') return word.back() == '\'' ? tok_string : tok_ident;
  return keyword_or_name(word);
}

// How a token of kind `k` is written, quoted, for "expected ...".
const char* spelling(token_kind k) {
  switch (k) {
    case tok_join:
      return "'join'";
    case tok_int:
      return "'int'";
    case tok_char:
      return "'char'";
    case tok_lparen:
      return "'('";
    case tok_rparen:
      return "')'";
    case tok_comma:
      return "','";
    case tok_number:
      return "a number";
    case tok_ident:
      return "a name";
    case tok_string:
      return "a quoted text";
    case tok_end:
      break;
  }
  return "the end of the line";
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
  while (end < input_.size() && !ending_word[static_cast<unsigned char>(input_[end])]) ++end;
  token_ = input_.substr(0, end);
  input_.remove_prefix(end);
  kind = classify_word(token_);
}

void scanner::expect(token_kind k, std::string_view expected) {
  if (!accept(k)) fail(msg::failed_expect, expected.empty() ? spelling(k) : expected);
}

void scanner::assert_kind(token_kind k, std::string_view expected) const {
  if (kind != k) fail(msg::failed_assert, expected.empty() ? spelling(k) : expected);
}

void scanner::fail(const char* message, std::string_view expected) const {
  std::string detail = "expected ";
  detail += expected;
  detail += ", found ";
  detail += describe();
  throw error(message, where(), std::move(detail));
}

std::string scanner::describe() const {
  switch (kind) {
    case tok_end:
      return "the end of the line";
    case tok_lparen:
    case tok_rparen:
    case tok_comma:
      return spelling(kind);
    default:
      break;
  }
  if (token_.empty()) return "the end of the line";
  const std::string shown = shown_bytes(token_);
  if (kind == tok_number) return "the number " + shown;
  if (kind == tok_string) return "the text " + shown;
  return "'" + shown + "'";
}

std::int32_t scanner::number() {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  std::int32_t value = 0;
  tail_ = nullptr;
  for (const char& c : token_) {
    if (!is_digit(c)) {
      tail_ = &c;
      break;
    }
    const int digit = c - '0';
    // Checked before the multiply, so the value never leaves the range.
    if (value > (max - digit) / 10) number_too_large();
    value = value * 10 + digit;
  }
  return value;
}

void scanner::number_too_large() const {
  std::size_t digits = 0;
  while (digits < token_.size() && is_digit(token_[digits])) ++digits;
  constexpr std::size_t longest = 40;
  std::string detail(token_.substr(0, std::min(digits, longest)));
  if (digits > longest) detail += "...";
  detail += " is larger than 2147483647, the largest int";
  throw error(msg::number_out_of_range, token_.data(), std::move(detail));
}

}  // namespace natjoin
