/*
 * Turns column views into table text. The constructor decides once which positions to prefetch;
 * the write methods only read that choice and append to the caller's sink, leaving the final flush
 * to the caller.
 */
#include "output/write_table.h"

#include <algorithm>
#include <utility>

namespace natjoin {

table_writer::table_writer(std::span<const column_view> views,
                           std::function<std::string_view(std::size_t)> name_of,
                           std::span<const bool> in_order)
    : name_of_(std::move(name_of)), views_(views) {
  for (std::size_t p = 0; p < views_.size(); ++p) {
    const column_view& column = views_[p];
    // An empty `in_order` counts every mapped column as out of order; otherwise it needs an entry
    // for each view.
    if (column.is_mapped() && (in_order.empty() || !in_order[p])) {
      mapped_.push_back(static_cast<std::uint32_t>(p));
      if (column.is_string()) mapped_texts_.push_back(static_cast<std::uint32_t>(p));
    }
  }
}

void table_writer::write_header(text_sink& out) const {
  out.append('(');
  for (std::size_t p = 0; p < views_.size(); ++p) {
    if (p > 0) out.append(", ");
    out.append(name_of_(p));
    if (views_[p].is_string()) {
      out.append(" char(");
      out.append(views_[p].text_width());
      out.append(')');
    } else {
      out.append(" int");
    }
  }
  out.append(")\n");
}

void table_writer::write_rows(text_sink& out, std::size_t first, std::size_t last) const {
  constexpr std::size_t ahead = 16;
  for (std::size_t r = first; r < last; ++r) {
    // Adding to `r`, not subtracting from `last`, keeps ranges under 16 rows from wrapping below
    // zero. From row 0, a mapped text at row 16 is prefetched at r = 0, then again with `true` at
    // r = 8.
    if (r + ahead < last) {
      for (const std::uint32_t p : mapped_) views_[p].prefetch(r + ahead, false);
    }
    if (r + ahead / 2 < last) {
      for (const std::uint32_t p : mapped_texts_) views_[p].prefetch(r + ahead / 2, true);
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
  // An empty query also gets this line feed; "join(a)" is thus followed by three, "join(a)\n" by
  // two more.
  if (!query.ends_with('\n')) out.append('\n');
  out.append("\n\nresult");
  result.write_header(out);
}

}  // namespace natjoin
