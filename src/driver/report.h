// What standard error shows a person: each diagnostic as compilers print it,
//
//     natjoin: q.txt:3:12: error: unknown type 'float': the types are int and char(N)
//     emp(name float)
//              ^
//
// PATH as given on the command line, LINE from 1, COL the 1-based byte
// column in that line, the label (`error:`, `warning:` or `note:`), the
// text; then the line itself (shortened around the column when long, bytes
// that do not show written as escapes such as `\t`) and a caret under the
// column. A diagnostic about no place in the query reads
// "natjoin: PATH: LABEL ...". On a terminal the labels and the caret are in
// colour.
#ifndef NATJOIN_DRIVER_REPORT_H_
#define NATJOIN_DRIVER_REPORT_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/warnings.h"

namespace natjoin {

class reporter {
 public:
  // `text`: the query text, as read; places are pointers into it. With
  // `colour`, labels and carets are in colour. Each line begins with
  // `program` and a colon.
  // Requires: `err`, `text` and `program` outlive the reporter.
  reporter(std::ostream& err, std::string_view path, std::string_view text, bool colour = false,
           std::string_view program = "natjoin")
      : err_(err), path_(path), text_(text), colour_(colour), program_(program) {}

  // The shown warnings in file order (those about no place first), each
  // with its notes; after the last of a kind, the count of that kind's
  // hidden ones and their lines.
  void print(const warnings& warned) const;
  // The explanation of `e` and its notes; nothing when it has none.
  void print(const error& e) const;
  // An error, or a note, about no place in the query: "natjoin: error: TEXT".
  void print_error(std::string_view text) const;
  void print_note(std::string_view text) const;
  // An error at byte `column` (from 0) of line `line` of another file,
  // `path`, whose text `line_text` is (without its line end): shown as an
  // error of the query is.
  void print_error_at(std::string_view path, std::size_t line, std::size_t column,
                      std::string_view line_text, std::string_view text) const;

 private:
  enum class label { error, warning, note };
  struct place {
    std::size_t line;    // from 1
    std::size_t column;  // from 0, in bytes
    std::size_t start;   // where the line starts in the text
  };

  // `label`, then with `quote_line` LINE:COL and the caret lines, else LINE
  // alone.
  void print(const note& n, label kind, bool quote_line) const;
  // "PATH:LINE:COL: LABEL MESSAGE", then `text`, the line, and the caret
  // under byte `column` (from 0).
  void print_quoted(std::string_view path, std::size_t line_number, std::size_t column,
                    std::string_view text, label kind, std::string_view message) const;
  void print_hidden(warning_kind kind, const warnings::hidden& h) const;
  // The line and column of `at`. Requires: in_text(at).
  place locate(const char* at) const;
  std::string labelled(label kind) const;
  bool in_text(const char* at) const {
    return at != nullptr && at >= text_.data() && at <= text_.data() + text_.size();
  }

  std::ostream& err_;
  std::string_view path_;
  std::string_view text_;
  bool colour_;
  std::string_view program_;
  // The last place located: places are mostly asked for in file order, and
  // counting lines from there keeps a report of many diagnostics over a
  // large file from reading the file once per diagnostic.
  mutable const char* last_at_ = nullptr;
  mutable std::size_t last_line_ = 1;
  mutable std::size_t last_start_ = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_REPORT_H_
