// A table as the table writer writes it, for tests that compare tables by
// their text.
#ifndef NATJOIN_TESTS_TABLE_TEXT_H_
#define NATJOIN_TESTS_TABLE_TEXT_H_

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "output/text_sink.h"
#include "output/write_table.h"

namespace natjoin::testing {

// The writer of a whole table: its columns by position, each under its
// name, and every row.
class whole_table {
 public:
  // Requires: `t` outlives the writer and does not change.
  explicit whole_table(const table& t)
      : names_(names_of(t)),
        views_(views_of(t)),
        rows_(t.row_count()),
        writer_(views_, [this](std::size_t p) { return names_[p]; }) {}

  whole_table(const whole_table&) = delete;
  whole_table& operator=(const whole_table&) = delete;

  const table_writer& writer() const { return writer_; }
  std::size_t rows() const { return rows_; }
  // The header line and every row.
  void write(text_sink& out) const {
    writer_.write_header(out);
    writer_.write_rows(out, 0, rows_);
  }

 private:
  static std::vector<std::string_view> names_of(const table& t) {
    std::vector<std::string_view> names(t.column_count());
    for (const auto& [name, position] : t.index) names[position] = name;
    return names;
  }
  static std::vector<column_view> views_of(const table& t) {
    std::vector<column_view> views;
    for (std::size_t p = 0; p < t.column_count(); ++p) views.push_back(t.view(p));
    return views;
  }

  std::vector<std::string_view> names_;
  std::vector<column_view> views_;
  std::size_t rows_;
  table_writer writer_;
};

inline std::string text_of(const table& t) {
  std::ostringstream out;
  text_sink sink(out, 4096);
  whole_table(t).write(sink);
  sink.flush();
  return out.str();
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_TABLE_TEXT_H_
