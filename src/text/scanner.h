// The tokenizer of one line of a query file.
//
// A line is cut into ten kinds of token. The space is the only blank; "(",
// ")" and "," are tokens of their own; every other run of bytes up to one of
// "(), " is a word, classified by its first byte:
//
//   digit first                 tok_number   ("12abc" is the number 12)
//   exactly int / char / join   tok_int, tok_char, tok_join
//   quote first and last        tok_string   ("'" alone included)
//   anything else               tok_ident    (the empty word included)
//
// Tabs, carriage returns and every byte but the four above are ordinary word
// bytes. A scanner never owns text: `input` and `token` are views into the
// line given to `set_input`, which must outlive every use of them.
#ifndef NATJOIN_TEXT_SCANNER_H_
#define NATJOIN_TEXT_SCANNER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace natjoin {

enum token_kind : std::uint8_t {
  tok_join = 0,
  tok_int = 1,
  tok_char = 2,
  tok_lparen = 3,
  tok_rparen = 4,
  tok_comma = 5,
  tok_number = 6,
  tok_ident = 7,
  tok_string = 8,
  tok_end = 9,
};

class scanner {
 public:
  // A scanner without a line has no current token.
  // Requires: `set_input` before anything else is used.
  scanner() = default;
  // Starts on `line`; its first token is current.
  explicit scanner(std::string_view line) { set_input(line); }

  scanner(const scanner&) = delete;
  scanner& operator=(const scanner&) = delete;

  // Starts over on `line`: `token` becomes empty and the first token of
  // `line` becomes current.
  void set_input(std::string_view line) {
    input_ = line;
    line_end_ = line.data() + line.size();
    token_ = {};
    next();
  }

  // Moves to the following token. `tok_end` is final for a line.
  void next();

  // If the current token is of kind `k`, moves past it and returns true;
  // otherwise returns false and consumes nothing.
  bool accept(token_kind k) {
    if (kind != k) return false;
    next();
    return true;
  }

  // Throws "scanner: failed expect" unless `accept(k)` succeeds. The error
  // says, for standard error, that `expected` (by default, the token of kind
  // `k`) was expected, and what was found instead.
  void expect(token_kind k, std::string_view expected = {});

  // Throws "scanner: failed assert" unless the current token is of kind `k`.
  // Consumes nothing. The error explains itself as expect()'s does.
  void assert_kind(token_kind k, std::string_view expected = {}) const;

  // Throws `message`, explained as "expected `expected`, found ..." at the
  // current token.
  [[noreturn]] void fail(const char* message, std::string_view expected) const;

  // Where the current token begins in the line; for `tok_end`, one past the
  // line's last byte.
  // Found again from what next() keeps anyway, so that reading costs nothing
  // for it: a word is `token_`; punctuation is the byte before `input_`.
  const char* where() const {
    switch (kind) {
      case tok_end:
        return line_end_;
      case tok_lparen:
      case tok_rparen:
      case tok_comma:
        return input_.data() - 1;
      default:
        return token_.data();
    }
  }

  // The current token as a person reads it in a message: "the end of the
  // line", "','", "the number 12", "the text 'ab'", "'float'".
  std::string describe() const;

  // The most recent word (keyword, number, identifier or string literal,
  // quotes included). Punctuation and the end leave it unchanged.
  std::string_view text() const { return token_; }
  // The unread rest of the line, after the current token.
  std::string_view rest() const { return input_; }

  // The value of the decimal digits that begin the current word ("007" is 7,
  // "12abc" is 12). Throws "scanner: number out of range" above 2147483647.
  // Requires: the current token is a number.
  std::int32_t number();

  // After number(): the first byte after the leading digits, or null when
  // the word is all digits ("1.5" gives the "."). The rest is not read.
  const char* number_tail() const { return tail_; }

  // The current string literal without its first and last byte; empty for
  // a lone quote. Requires: the current token is a string literal.
  std::string_view string_value() const {
    return token_.size() < 2 ? std::string_view{} : token_.substr(1, token_.size() - 2);
  }

  token_kind kind = tok_end;  // the current token's kind; read directly

 private:
  // Throws "scanner: number out of range" for the current word; kept out of
  // line, off the path of every number read.
  [[noreturn, gnu::cold, gnu::noinline]] void number_too_large() const;

  std::string_view input_;  // the unread rest of the line
  std::string_view token_;  // the most recent word
  const char* line_end_ = nullptr;
  const char* tail_ = nullptr;  // see number_tail()
};

}  // namespace natjoin

#endif  // NATJOIN_TEXT_SCANNER_H_
