#include "join/key_columns.h"

#include "sys/error.h"
#include "text/characters.h"

namespace natjoin {

namespace {

// The line of row `row` of the block whose header begins at `source`: past
// row + 1 line feeds, which the text holds, since the row was read. (Not
// strchr: a row may hold NUL bytes.)
const char* row_line(const char* source, std::uint64_t row) {
  const char* at = source;
  for (std::uint64_t k = 0; k <= row; ++k) {
    while (*at != '\n') ++at;
    ++at;
  }
  return at;
}

}  // namespace

void throw_clash(const clash_meeting& m) {
  const std::string column = quoted(m.column);
  std::string detail = "joining " + m.left + " with " + m.right + ": column " + column + " is " +
                       m.left_type + " in " + m.left + " and " + m.right_type + " in " + m.right;
  std::vector<note> notes;
  // Where each side declares the column, then the first rows that meet on
  // it, each with its line.
  notes.push_back(
      {m.left_declared, column + " is " + m.left_type + " in " + m.left + " here", true});
  notes.push_back({m.column.data(), "... and " + m.right_type + " in " + m.right + " here", true});
  const std::string first = "the first rows to meet on " + column + ": ";
  if (m.left_block != nullptr) {
    notes.push_back({row_line(m.left_block, m.left_row), first + "this row of " + m.left, true});
  } else {
    notes.push_back({nullptr, first + "row " + std::to_string(m.left_row + 1) + " of " + m.left});
  }
  if (m.right_block != nullptr) {
    notes.push_back({row_line(m.right_block, m.right_row), "... and this row of " + m.right, true});
  } else {
    notes.push_back({nullptr, "... and row " + std::to_string(m.right_row + 1) + " of " + m.right});
  }
  throw error(m.message, nullptr, std::move(detail), std::move(notes));
}

bool same_key(const key_columns& a, std::size_t a_row, const key_columns& b, std::size_t b_row) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].is_string()) {
      if (!same_text(a[k].string_at(a_row), b[k].string_at(b_row))) return false;
    } else {
      if (a[k].int_at(a_row) != b[k].int_at(b_row)) return false;
    }
  }
  return true;
}

}  // namespace natjoin
