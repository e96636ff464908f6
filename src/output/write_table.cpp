#include "output/write_table.h"

#include <algorithm>

namespace natjoin {

table_writer::table_writer(std::span<const column_view> views,
                           const std::function<std::string_view(std::size_t)>& name_of,
                           std::span<const bool> in_order)
    : views_(views) {
  lay_out(name_of, in_order);
}

void table_writer::lay_out(const std::function<std::string_view(std::size_t)>& name_of,
                           std::span<const bool> in_order) {
  // The header's length first: a header of a million columns takes its
  // bytes once, not half as many again in growing.
  std::size_t header_bytes = 3;  // "(", ")" and the line feed
  for (std::size_t p = 0; p < views_.size(); ++p) {
    header_bytes += name_of(p).size() + views_[p].type_name().size() + 3;
  }
  header_.reserve(header_bytes);
  header_ = '(';
  for (std::size_t p = 0; p < views_.size(); ++p) {
    const column_view& column = views_[p];
    if (p > 0) header_ += ", ";
    header_ += name_of(p);
    header_ += ' ';
    header_ += column.type_name();
    if (column.is_mapped() && (in_order.empty() || !in_order[p])) {
      mapped_.push_back(p);
      if (column.is_string()) mapped_texts_.push_back(p);
    }
  }
  header_ += ")\n";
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

}  // namespace natjoin
