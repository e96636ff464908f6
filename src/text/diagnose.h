// What a person is told when a row or a header holds what the format does
// not take: the trap named, rather than only what was expected.
//
// The format's traps are few and always the same: a text that holds a
// space, a comma or a parenthesis (each ends a word); a quote left open;
// double quotes; a sign before a number; a tab, which is no separator; a
// type written as another language spells it. Each error keeps its fixed
// line on standard output; only its explanation names the trap.
#ifndef NATJOIN_TEXT_DIAGNOSE_H_
#define NATJOIN_TEXT_DIAGNOSE_H_

#include <span>
#include <string>
#include <string_view>

#include "text/scanner.h"

namespace natjoin {

// A byte that does not show, by name ("a tab (\t)"); empty for one that
// shows.
std::string invisible_name(char c);

// The first byte of `word` that does not show, or npos.
std::size_t first_invisible(std::string_view word);

// The block a row belongs to, as its errors name it.
struct row_block {
  std::string_view table;
  std::span<const std::string_view> columns;  // in header order
};

// Throws "read_table: syntax error" for the current token of `scan`, where
// a value belongs, explained by the trap it fell into; `first`: the row's
// first value belongs there; `int_column`: that of an int column.
[[noreturn]] void refuse_value(const scanner& scan, bool first, bool int_column,
                               const row_block& block);

// What a row that fails at `text`, a text given for the column `position`,
// adds when the row repeats its block's column names; empty otherwise.
std::string repeated_names_cause(std::string_view text, std::size_t position,
                                 const row_block& block);

// What an int column's error adds when given a text: a quoted number, or
// an empty text taken for a missing value; empty otherwise.
std::string text_for_int_cause(std::string_view text);

// Throws "scanner: failed expect" for the current token of `scan`, which
// stands after a column's name where its type or the next column belongs:
// an unknown type, named with the types there are and the one likely meant;
// after a column with its type (`typed`), an SQL constraint or a missing
// comma.
// `name`: the column's name, named at a slip it holds.
[[noreturn]] void refuse_type(const scanner& scan, bool typed, std::string_view name);

// What a row of the wrong number of values adds when its line holds the
// likely cause: a thousands separator (with too many values), or another
// separator than commas (with too few); empty otherwise.
std::string row_size_cause(std::string_view line, bool too_many);

// What a line that fails as a row (`row`) or as a block's header adds when
// it is a comment as other formats write them; empty otherwise.
std::string comment_line_cause(std::string_view line, bool row);

// What a line (from its first word) that fails as a block's header, with
// `detail`, adds when its likely cause is known: a comment, SQL, a line of
// CSV, a comma before ')', char without its width; empty otherwise.
std::string header_cause(std::string_view line, std::string_view detail);

// What the join line adds to its failure at `at`, with `detail`: the
// keyword in capitals, SQL, names without parentheses or commas between
// them; empty otherwise.
std::string join_line_cause(std::string_view line, const char* at, std::string_view detail);

// A name, as a column's name in a header, that is likely written in the
// way another language spells it (":" after the name, quotes around it):
// the text of a warning, or empty. `type`: the column's type.
std::string odd_column_name(std::string_view name, std::string_view type);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_DIAGNOSE_H_
