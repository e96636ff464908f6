#include "output/write_table.h"

namespace natjoin {

table_writer::table_writer(const table& t) : table_(t) {
  const std::size_t count = t.column_count();
  // The name of each position, found once rather than by a search per column.
  std::vector<std::string_view> names(count);
  for (const auto& [name, position] : t.index) names[position] = name;

  views_.reserve(count);
  header_ = '(';
  for (std::size_t p = 0; p < count; ++p) {
    if (p > 0) header_ += ", ";
    header_ += names[p];
    header_ += ' ';
    header_ += t.column(p).source->type_name();
    views_.push_back(t.view(p));
  }
  header_ += ")\n";
}

void table_writer::write(text_sink& out) const {
  out.append(header_);
  const std::size_t rows = table_.row_count();
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t p = 0; p < views_.size(); ++p) {
      if (p > 0) out.append(',');
      const column_view& column = views_[p];
      if (column.is_string()) {
        out.append('\'');
        out.append(column.string_at(r));
        out.append('\'');
      } else {
        out.append(column.int_at(r));
      }
    }
    out.append('\n');
  }
}

void write_output(text_sink& out, std::string_view query, const table_writer& result) {
  out.append(query);
  if (!query.ends_with('\n')) out.append('\n');
  out.append("\n\nresult");
  result.write(out);
}

std::ostream& operator<<(std::ostream& out, const table& t) {
  const table_writer writer(t);
  text_sink sink(out, 4096);
  writer.write(sink);
  sink.flush();
  return out;
}

}  // namespace natjoin
