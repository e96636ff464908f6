// What text copied from elsewhere brings into a query: a chat window's or a
// document's marks around it (Markdown fences, a label, '> ' quoting, line
// numbers, list bullets, "..." for rows left out), a web page's markup or
// entities, a row as a program writes one (a list, a JSON object), a file
// that is not a query at all (an HTML page, JSON, nothing). Each is named
// where natjoin first fails on it, with what to do; the error's fixed line
// on standard output stays as it is.
#ifndef NATJOIN_TEXT_PASTED_H_
#define NATJOIN_TEXT_PASTED_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace natjoin {

// A failure explained: where (null: the file as a whole), why, and notes.
struct explained {
  const char* at = nullptr;
  std::string text;
  std::vector<note> notes;
};

// For a query (its byte-order mark removed) whose first line is no join
// line: what it is instead, or nothing when no cause is known.
std::optional<explained> pasted_first_line(std::string_view query);

// For a word where a row's first value belongs (`rest`: the line after
// it): a list bullet, a Markdown fence, '>' as a quoted mail writes it,
// "..." for rows left out, a row in brackets or braces; empty otherwise. The text follows "found
// ...".
std::string pasted_row_start(std::string_view word, std::string_view rest);

// For a line that fails as a block's header: a Markdown fence, or '>'
// before it; empty otherwise. The text follows the failure's.
std::string pasted_header(std::string_view line);

// For a word where a value belongs that holds an HTML entity (&#39;) or a
// typographic quote of Windows-1252: the whole explanation, and in `at`
// where in `word` it stands; empty otherwise.
std::string pasted_in_value(std::string_view word, std::size_t& at);

}  // namespace natjoin

#endif  // NATJOIN_TEXT_PASTED_H_
