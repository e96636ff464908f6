// What standard error shows a person: each diagnostic as
//
//     natjoin: q.txt:3:12: expected ',' or ')' after a column, found 'float'
//     emp(name float)
//              ^
//
// PATH as given on the command line, LINE from 1, COL the 1-based byte
// column in that line; then the line itself (shortened around the column
// when long) and a caret under the column. A diagnostic about no place in
// the query reads "natjoin: PATH: ...", one about no file "natjoin: ...".
#ifndef NATJOIN_DRIVER_REPORT_H_
#define NATJOIN_DRIVER_REPORT_H_

#include <ostream>
#include <string_view>

#include "error.h"
#include "warnings.h"

namespace natjoin {

class reporter {
 public:
  // `text`: the query text, as read; places are pointers into it.
  // Requires: `err` and `text` outlive the reporter.
  reporter(std::ostream& err, std::string_view path, std::string_view text)
      : err_(err), path_(path), text_(text) {}

  // The kept warnings in file order (those about no place first), then a
  // line with the number of the others.
  void print(const warnings& warned) const;
  // The explanation of `e` and its notes; nothing when it has none.
  void print(const error& e) const;

 private:
  // `with_column`: LINE:COL and the caret lines, else LINE alone.
  void print(const note& n, bool with_column) const;
  bool in_text(const char* at) const {
    return at != nullptr && at >= text_.data() && at <= text_.data() + text_.size();
  }

  std::ostream& err_;
  std::string_view path_;
  std::string_view text_;
};

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_REPORT_H_
