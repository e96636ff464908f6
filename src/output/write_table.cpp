#include "output/write_table.h"

#include <algorithm>

namespace natjoin {

table_writer::table_writer(const table& t, std::span<const bool> in_order) : table_(t) {
  const std::size_t count = t.column_count();
  // The name of each position, found once rather than by a search per
  // column; and the header's length, for a header of a million columns
  // takes its bytes once, not half as many again in growing.
  std::vector<std::string_view> names(count);
  std::size_t header_bytes = 3;  // "(", ")" and the line feed
  for (const auto& [name, position] : t.index) {
    names[position] = name;
    header_bytes += name.size() + t.column(position).source->type_name().size() + 3;
  }
  header_.reserve(header_bytes);

  views_.reserve(count);
  header_ = '(';
  for (std::size_t p = 0; p < count; ++p) {
    if (p > 0) header_ += ", ";
    header_ += names[p];
    header_ += ' ';
    const values& source = *t.column(p).source;
    header_ += source.type_name();
    views_.push_back(t.view(p));
    if (views_.back().is_mapped() && (in_order.empty() || !in_order[p])) {
      mapped_.push_back(p);
      if (views_.back().is_string()) mapped_texts_.push_back(p);
    }
    row_bytes_guess_ += 1;  // the comma or the line feed
    if (source.is_string != 0) {
      const auto declared = static_cast<const strings&>(source).width;
      row_bytes_guess_ += 2 + static_cast<std::size_t>(std::max(0, declared));
    } else {
      row_bytes_guess_ += 7;
    }
  }
  header_ += ")\n";
}

void table_writer::write(text_sink& out) const {
  write_header(out);
  write_rows(out, 0, table_.row_count());
}

void table_writer::write_rows(text_sink& out, std::size_t first, std::size_t last) const {
  constexpr std::size_t ahead = 16;
  for (std::size_t r = first; r < last; ++r) {
    if (r + ahead < last) {
      for (const std::size_t p : mapped_) views_[p].prefetch(r + ahead, false);
    }
    if (r + ahead / 2 < last) {
      for (const std::size_t p : mapped_texts_) views_[p].prefetch(r + ahead / 2, true);
    }
    for (std::size_t p = 0; p < views_.size(); ++p) {
      if (p > 0) out.append(',');
      const column_view& column = views_[p];
      if (column.is_string()) {
        out.append_quoted(column.string_at(r));
      } else {
        out.append(column.int_at(r));
      }
    }
    out.append('\n');
  }
}

void write_output_head(text_sink& out, std::string_view query, const table_writer& result) {
  if (!query.ends_with('\n')) out.append('\n');
  out.append("\n\nresult");
  result.write_header(out);
}

void write_output(text_sink& out, std::string_view query, const table_writer& result) {
  out.append(query);
  write_output_head(out, query, result);
  result.write_rows(out, 0, result.row_count());
}

std::ostream& operator<<(std::ostream& out, const table& t) {
  const table_writer writer(t);
  text_sink sink(out, 4096);
  writer.write(sink);
  sink.flush();
  return out;
}

}  // namespace natjoin
