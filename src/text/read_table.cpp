#include "text/read_table.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/column_blocks.h"
#include "sys/error.h"
#include "sys/threads.h"
#include "text/characters.h"
#include "text/diagnose.h"
#include "text/line_count.h"
#include "text/plain_row.h"
#include "text/scanner.h"
#include "text/word_bytes.h"

namespace natjoin {
namespace {

// The row lines of a block ahead of a reader: how many there are, how many
// rows they can be, where they end, and where some of them begin.
struct row_lines {
  std::size_t lines = 0;  // the row lines
  std::size_t count = 0;  // the rows they can be
  const char* end = nullptr;
  std::vector<stretch::mark> marks;  // ascending, one for every stretch::mark_every lines or so
  bool beyond_ascii = false;         // as in stretch
  int line_bits = 0;                 // as in stretch
};

// Adds `later`, the stretch right after `so_far`, to it.
void append(stretch& so_far, const stretch& later) {
  for (const stretch::mark& m : later.marks) so_far.marks.push_back({so_far.lines + m.line, m.at});
  so_far.lines += later.lines;
  so_far.bytes += later.bytes;
  so_far.end = later.end;
  so_far.ends_block = later.ends_block;
  so_far.beyond_ascii = so_far.beyond_ascii || later.beyond_ascii;
  so_far.line_bits = std::max(so_far.line_bits, later.line_bits);
}

// Where the first line at or after `from` in `text` begins; the end of the
// text when none does.
const char* next_line_start(std::string_view text, std::size_t from) {
  const std::size_t feed = text.find('\n', from);
  return feed == std::string_view::npos ? text.data() + text.size() : text.data() + feed + 1;
}

// Past this much text, the lines of a block are counted in parts, one a
// thread, of count_part_bytes at least: counting is a pass of its own over
// the block, before the rows are read, and sharing it pays where lines are
// short (strkey, chain; doc/performance.md). A block learns it is that long
// by counting that far alone, so that a file of many small blocks starts no
// thread for them.
constexpr std::size_t count_alone_bytes = std::size_t{1} << 20;
constexpr std::size_t count_part_bytes = std::size_t{256} << 10;

// Counts the block's row lines ahead of `lines`, so that columns are sized
// once instead of growing (and copying) as rows arrive. The count is no
// more than fit in their bytes: a row of `width` values takes at least
// 2 * width bytes with its commas and line feed, so junk lines after a wide
// header reserve no more than the rows they could be. Requires: width > 0.
row_lines count_rows(const line_reader& lines, std::size_t width, std::size_t threads) {
  const std::string_view text = lines.rest();
  // The bits of lines under 64 bytes are counted only in a block of 32 MiB
  // or more, where they tell whether texts take narrow references (see
  // strings::start_fill).
  const bool exact = text.size() >= std::size_t{1} << 25;
  stretch found =
      count_stretch(text.substr(0, next_line_start(text, count_alone_bytes) - text.data()), exact);
  const auto rest = static_cast<std::size_t>(found.end - text.data());
  if (!found.ends_block && rest < text.size()) {
    // The block goes on past the first stretch: the rest of the text in
    // parts counted at once, each kept if the block reaches it. A part
    // stops early once a part before it has found the block's end.
    const std::string_view after = text.substr(rest);
    const std::size_t parts = parts_for(after.size(), count_part_bytes, threads);
    std::vector<const char*> starts(parts + 1);
    for (std::size_t k = 0; k <= parts; ++k) {
      starts[k] = k == 0       ? after.data()
                  : k == parts ? after.data() + after.size()
                               : next_line_start(after, part_start(after.size(), k, parts));
    }
    std::vector<stretch> counted(parts);
    const auto stops = std::make_unique<std::atomic<bool>[]>(parts);
    run_parts(parts, [&](std::size_t k) {
      if (starts[k] == starts[k + 1]) {  // within a line longer than the parts before
        counted[k].end = starts[k];
        return;
      }
      counted[k] = count_stretch(
          std::string_view(starts[k], static_cast<std::size_t>(starts[k + 1] - starts[k])), exact,
          &stops[k]);
      if (counted[k].ends_block) {
        for (std::size_t later = k + 1; later < parts; ++later) stops[later] = true;
      }
    });
    for (std::size_t k = 0; k < parts && !found.ends_block; ++k) append(found, counted[k]);
  }
  row_lines ahead;
  ahead.lines = found.lines;
  ahead.count = std::min(found.lines, found.bytes / (2 * width));
  ahead.end = found.end;
  ahead.marks = std::move(found.marks);
  ahead.beyond_ascii = found.beyond_ascii;
  ahead.line_bits = found.line_bits;
  return ahead;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The number of values in a row whose scan stands at its value number
// `position` (0-based): those read, and those that follow.
std::size_t values_in_row(scanner& scan, std::size_t position) {
  std::size_t count = position;
  do {
    if (scan.kind != tok_number && scan.kind != tok_string) break;
    ++count;
    scan.next();
  } while (scan.accept(tok_comma));
  return count;
}

// The messages below are off the path of every row: kept out of line, so
// that the loop over rows stays small enough to inline the scanner.
#define NATJOIN_COLD [[gnu::cold, gnu::noinline]]

// Warns of the words after the last value of a row or after the ")" of a
// header: they are not read.
// `line`: the row's line, where a number before the words may stand.
NATJOIN_COLD void warn_of_rest(const scanner& scan, warnings& warned, const char* after,
                               std::string_view line = {}) {
  warned.add(warning_kind::words_after, scan.where(), [&] {
    std::string text = scan.describe() + " after " + after + " is not read";
    const std::string_view word = scan.text();
    if (word.starts_with("//") || word.starts_with("--") || word.starts_with('#')) {
      text += ": natjoin has no comments";
    }
    // "61 000": a number with a space for its thousands separator.
    const auto at = static_cast<std::size_t>(word.data() - line.data());
    if (!line.empty() && word.size() == 3 && std::all_of(word.begin(), word.end(), is_digit) &&
        at >= 2 && at <= line.size() && line[at - 1] == ' ' && is_digit(line[at - 2])) {
      std::size_t first = at - 2;
      while (first > 0 && is_digit(line[first - 1])) --first;
      text += ": a space within a number? Write it without, as " +
              std::string(line.substr(first, at - 1 - first)) + std::string(word);
    }
    return text;
  });
}

// Warns of the first byte of `text`, a block's, that is no part of a UTF-8
// character, and of the word it is in, unless a block before had one: a
// text in another encoding matches no text written in UTF-8, and the join
// then finds no rows without a word of why.
NATJOIN_COLD void warn_of_non_utf8(std::string_view text, warnings& warned) {
  if (warned.any_of(warning_kind::not_utf8)) return;
  const std::size_t at = first_non_utf8(text);
  if (at == std::string_view::npos) return;
  // The word, within its line.
  const auto bounds = [](char c) { return ends_word(c) || c == '\n' || c == '\r' || c == '\t'; };
  std::size_t first = at;
  while (first > 0 && !bounds(text[first - 1])) --first;
  std::size_t last = at;
  while (last < text.size() && !bounds(text[last])) ++last;
  const std::string_view word = text.substr(first, last - first);
  warned.add(warning_kind::not_utf8, text.data() + at, [&] {
    const bool is_text = word.front() == '\'';
    return (is_text ? "the text " + shown_bytes(word) : "the name " + quoted(word)) +
           " is not UTF-8: it equals no " + (is_text ? "text" : "name") +
           " written in UTF-8 (a file saved as Windows-1252 or Latin-1 is made UTF-8 by iconv -f "
           "WINDOWS-1252 -t UTF-8)";
  });
}

// Warns of a text (`scan`'s) that holds a quote escaped as other formats
// escape one, doubled ('o''neil') or after a backslash ('o\'neil'):
// natjoin has no escapes, and keeps every byte of a text.
NATJOIN_COLD void warn_of_escape(const scanner& scan, std::string_view text, warnings& warned) {
  const std::size_t doubled = text.find("''");
  const std::size_t backslash = text.find("\\'");
  if (doubled == std::string_view::npos && backslash == std::string_view::npos) return;
  const bool is_doubled = doubled < backslash;
  warned.add(warning_kind::kept_escape, text.data() + std::min(doubled, backslash), [&] {
    return std::string(is_doubled ? "two quotes side by side" : "a backslash before a quote") +
           " in the text " + shown_bytes(scan.text()) + ": natjoin has no escapes, and " +
           (is_doubled ? "both quotes stay" : "the backslash stays") +
           " in the text; a text holds a quote as it is, as 'o'neil'";
  });
}

// Warns of a column name that no type follows: it defines no column.
NATJOIN_COLD void warn_of_typeless(std::string_view name, warnings& warned) {
  warned.add(warning_kind::typeless_name, name.data(), [&] {
    std::string text = quoted(name) +
                       " has no type: it defines no column (the types are int and char(N))" +
                       slip_remark(name);
    const std::size_t tab = name.find('\t');
    if (tab != std::string_view::npos && tab > 0 && name.substr(tab + 1) == "int") {
      text += "; a tab (\\t) stands between the name and its type: a space separates them";
    }
    return text;
  });
}

// Warns of a number with more after its digits. Requires: number_tail().
NATJOIN_COLD void warn_of_number_tail(const scanner& scan, warnings& warned, std::int32_t value) {
  warned.add(warning_kind::loose_number, scan.number_tail(), [&] {
    return scan.describe() + " is read as " + std::to_string(value) +
           "; the rest of the word is not read" + slip_remark(scan.text());
  });
}

NATJOIN_COLD std::string row_size(std::size_t values, std::string_view table_name,
                                  std::size_t width) {
  return "row has " + plural(values, "value", "values") + ", table " + quoted(table_name) +
         " has " + plural(width, "column", "columns");
}

// A number of a row with a tab after its digits.
struct tabbed_number {
  const char* tab;
  std::string described;
  std::int32_t value;
};

[[noreturn]] NATJOIN_COLD void too_many_values(scanner& scan, std::size_t position,
                                               std::string_view table_name, std::string_view line) {
  const char* at = scan.where();
  throw error(
      msg::too_many_values, at,
      row_size(values_in_row(scan, position), table_name, position) + row_size_cause(line, true));
}

// `cause`: what the row's repeat of the column names adds, or empty.
[[noreturn]] NATJOIN_COLD void wrong_kind(const scanner& scan, const values& column,
                                          std::string_view column_name, std::string_view table_name,
                                          const std::string& cause = {}) {
  throw error(column.is_string != 0 ? msg::chars_type_error : msg::ints_type_error, scan.where(),
              "column " + quoted(column_name) + " of table " + quoted(table_name) + " is " +
                  column.type_name() + ", found " + scan.describe() +
                  (!cause.empty()          ? cause
                   : column.is_string != 0 ? std::string()
                                           : text_for_int_cause(scan.text())));
}

// Throws "read_table: duplicate column name" at the first column, in header
// order, whose name an earlier column has. The index sorts the names (once,
// for the table's lookups too): a name's columns then stand together, and
// the second of them in position order is that name's first repeat.
void refuse_repeated_names(const name_index& index, std::string_view table_name) {
  const name_index::entry* first = nullptr;
  for (auto group = index.begin(); group != index.end();) {
    const name_index::entry* earliest = &*group;
    const name_index::entry* repeat = nullptr;
    auto next = group + 1;
    for (; next != index.end() && next->name() == group->name(); ++next) {
      const name_index::entry* other = &*next;
      if (other->value < earliest->value) std::swap(other, earliest);
      if (repeat == nullptr || other->value < repeat->value) repeat = other;
    }
    if (repeat != nullptr && (first == nullptr || repeat->value < first->value)) first = repeat;
    group = next;
  }
  if (first == nullptr) return;
  throw error(
      msg::duplicate_column, first->name_data,
      "column " + quoted(first->name()) + " is declared twice in table " + quoted(table_name));
}

// Reads the row lines of a block into its columns, by row.
class row_reader {
 public:
  row_reader(std::span<const column_target> targets, std::span<const std::string_view> names,
             std::string_view table_name, warnings& warned)
      : targets_(targets), names_(names), table_name_(table_name), warned_(warned) {}

  // Reads the row lines ahead of `lines` into rows `row` on, and the line
  // that ends the block; returns the number of rows then read.
  std::size_t read_rest(line_reader& lines, std::size_t row) const {
    scanner scan;
    std::string_view line;
    while (lines.read(line) && !is_separator_line(line)) {
      read_row(scan, line, row);
      check_row_count(++row);
    }
    return row;
  }

  // As read_rest from row 0, the rows of `ahead` read in `parts` parts at
  // once, split at its marks. The threads of the later parts read plain
  // rows only: from the first line one leaves, this thread goes on once the
  // first part is read, so that warnings come in order, and an error in
  // the first part is the one reported. Requires: ahead.count ==
  // ahead.lines <= max_rows, and at least `parts` marks.
  // Reading is most of a large table's load, which the threads share
  // (doc/performance.md).
  std::size_t read_in_parts(line_reader& lines, const row_lines& ahead, std::size_t parts) const {
    // Part k reads from line firsts[k] on; a later part that stops short
    // says where in `stopped`.
    std::vector<const stretch::mark*> firsts(parts);
    for (std::size_t k = 0; k < parts; ++k) {
      firsts[k] = &ahead.marks[part_start(ahead.marks.size(), k, parts)];
    }
    struct stop {
      std::size_t row;
      const char* at;
    };
    std::vector<std::optional<stop>> stopped(parts);
    run_parts(parts, [&](std::size_t k) {
      const std::size_t last = k + 1 < parts ? firsts[k + 1]->line : ahead.count;
      if (k == 0) {
        scanner scan;
        std::string_view line;
        for (std::size_t row = 0; row < last; ++row) {
          lines.read(line);
          read_row(scan, line, row);
        }
        return;
      }
      const char* const end = k + 1 < parts ? firsts[k + 1]->at : ahead.end;
      line_reader part(
          std::string_view(firsts[k]->at, static_cast<std::size_t>(end - firsts[k]->at)));
      std::string_view line;
      for (std::size_t row = firsts[k]->line; part.read(line); ++row) {
        if (!read_plain_row(line, targets_, row)) {
          stopped[k] = stop{row, line.data()};
          return;
        }
      }
    });
    const auto first_stop = std::find_if(
        stopped.begin(), stopped.end(), [](const std::optional<stop>& s) { return s.has_value(); });
    if (first_stop == stopped.end()) {
      lines.skip_to(ahead.end);
      return read_rest(lines, ahead.count);
    }
    lines.skip_to((*first_stop)->at);
    return read_rest(lines, (*first_stop)->row);
  }

 private:
  void read_row(scanner& scan, std::string_view line, std::size_t row) const {
    if (!read_plain_row(line, targets_, row)) [[unlikely]] {
      read_with_scanner(scan, line, row);
    }
  }

  // Any row line: its values, warnings and errors.
  void read_with_scanner(scanner& scan, std::string_view line, std::size_t row) const {
    scan.set_input(line);
    std::size_t position = 0;
    // A number followed by a tab, and so by the rest of the word: in a row
    // cut short, the tab is why; in a whole row, it is warned of.
    std::optional<tabbed_number> tabbed;
    do {
      if (scan.kind != tok_number && scan.kind != tok_string) {
        refuse_value(scan, position == 0,
                     position < targets_.size() && targets_[position].texts == nullptr,
                     {table_name_, names_});
      }
      if (position == targets_.size()) too_many_values(scan, position, table_name_, line);
      const column_target& target = targets_[position];
      if (scan.kind == tok_number) {
        const std::int32_t value = scan.number();
        if (target.texts != nullptr) wrong_kind(scan, *target.texts, names_[position], table_name_);
        if (scan.number_tail() != nullptr) {
          if (!tabbed && *scan.number_tail() == '\t') {
            tabbed = tabbed_number{scan.number_tail(), scan.describe(), value};
          } else {
            warn_of_number_tail(scan, warned_, value);
          }
        }
        target.int_values[row] = value;
      } else {
        if (target.texts == nullptr)
          wrong_kind(scan, *target.numbers, names_[position], table_name_,
                     repeated_names_cause(scan.text(), position, {table_name_, names_}));
        const std::string_view text = scan.string_value();
        target.texts->set_view(row, text);
        if (text.find('\'') != std::string_view::npos) warn_of_escape(scan, text, warned_);
      }
      scan.next();
      ++position;
    } while (scan.accept(tok_comma));
    if (position < targets_.size()) {
      if (tabbed) {
        throw error(msg::too_few_values, tabbed->tab,
                    "a tab (\\t) between values: only spaces and commas separate values (" +
                        row_size(position, table_name_, targets_.size()) + ")");
      }
      if (scan.kind == tok_number || scan.kind == tok_string) {
        throw error(msg::too_few_values, scan.where(),
                    "expected ',' before " + scan.describe() + " (" +
                        row_size(position, table_name_, targets_.size()) + ")");
      }
      throw error(msg::too_few_values, scan.where(),
                  row_size(position, table_name_, targets_.size()) + row_size_cause(line, false));
    }
    if (tabbed) {
      warned_.add(warning_kind::loose_number, tabbed->tab, [&] {
        return tabbed->described + " is read as " + std::to_string(tabbed->value) +
               ": a tab (\\t) is no separator, and the rest of the word is not read";
      });
    }
    if (scan.kind != tok_end) warn_of_rest(scan, warned_, "the last value of the row", line);
  }

  std::span<const column_target> targets_;
  std::span<const std::string_view> names_;
  std::string_view table_name_;
  warnings& warned_;
};

// Makes every column of `targets` `rows` values long, to be set by row, to
// texts from `first` to the end of the lines `ahead` counted.
void start_fill(std::span<column_target> targets, std::size_t rows, const char* first,
                const row_lines& ahead) {
  for (column_target& target : targets) {
    if (target.texts != nullptr) {
      target.texts->start_fill(rows, first, ahead.end, ahead.line_bits);
    } else {
      target.int_values = target.numbers->start_fill(rows);
    }
  }
}

// Cuts every column of `targets` to its first `rows` values.
void end_fill(std::span<const column_target> targets, std::size_t rows) {
  for (const column_target& target : targets) {
    if (target.texts != nullptr) {
      target.texts->end_fill(rows);
    } else {
      target.numbers->end_fill(rows);
    }
  }
}

// Reads a header's columns, from the first after its '(' to its ')', into
// `loaded`, `targets` and `names_of`; `name` is the table's. Refuses a
// column name declared twice.
void read_columns(scanner& scan, std::string_view name, table& loaded,
                  std::vector<column_target>& targets, std::vector<std::string_view>& names_of,
                  warnings& warned) {
  // A header may name a million columns: repeated names are looked for once
  // the header is read (or has failed: a repeat before the fault is the
  // first error), not by a search per column.
  column_blocks blocks(loaded);
  try {
    do {
      scan.assert_kind(tok_ident, "a column name");
      const std::string_view column_name = scan.text();
      scan.next();
      const auto added = [&](const column_target& target) {
        targets.push_back(target);
        names_of.push_back(column_name);
      };
      if (scan.accept(tok_int)) {
        added({&blocks.add_ints(column_name), nullptr, nullptr});
        if (scan.kind == tok_lparen) {
          throw error(msg::failed_expect, scan.where(),
                      "int takes no width: write int, not int(...)");
        }
      } else if (scan.accept(tok_char)) {
        scan.expect(tok_lparen, "'(' after 'char'");
        scan.assert_kind(tok_number, "the width N of char(N)");
        const std::int32_t width = scan.number();
        if (scan.number_tail() != nullptr) warn_of_number_tail(scan, warned, width);
        added({nullptr, nullptr, &blocks.add_strings(column_name, width)});
        scan.next();  // the width and ")" are passed only once the column is added
        scan.expect(tok_rparen, "')' after the width of char(N)");
      }
      // Otherwise the name has no type: it is no column and takes no position.
      else if (scan.kind == tok_comma || scan.kind == tok_rparen) {
        warn_of_typeless(column_name, warned);
      }
      if (scan.kind != tok_comma && scan.kind != tok_rparen) {
        refuse_type(scan, !names_of.empty() && names_of.back().data() == column_name.data(),
                    column_name);
      }
      if (column_name.ends_with(':') || column_name.find('"') != std::string_view::npos) {
        const bool typed = !names_of.empty() && names_of.back().data() == column_name.data();
        const std::string type = typed ? loaded.columns.back().source->type_name() : "int";
        if (std::string odd = odd_column_name(column_name, type); !odd.empty()) {
          warned.add(warning_kind::odd_name, column_name.data(), [&] { return std::move(odd); });
        }
      }
    } while (scan.accept(tok_comma));
    scan.expect(tok_rparen);
  } catch (const error&) {
    refuse_repeated_names(loaded.index, name);
    throw;
  }
  refuse_repeated_names(loaded.index, name);
}

}  // namespace

std::string_view read_table(line_reader& lines, std::string_view header, tables& registry,
                            warnings& warned, std::size_t threads) {
  table loaded;
  loaded.source = header.data();
  std::vector<column_target> targets;      // the columns of `loaded`, to fill
  std::vector<std::string_view> names_of;  // their names, for messages
  scanner scan(header);

  scan.assert_kind(tok_ident, "a table name at the start of a block");
  const std::string_view name = scan.text();
  scan.next();
  scan.expect(tok_lparen, "'(' after the table name");
  read_columns(scan, name, loaded, targets, names_of, warned);
  if (scan.kind != tok_end) warn_of_rest(scan, warned, "the header");

  const row_reader rows(targets, names_of, name, warned);
  if (targets.empty()) {
    rows.read_rest(lines, 0);  // any row line is an error
  } else {
    const row_lines ahead = count_rows(lines, targets.size(), threads);
    // When there are fewer rows than lines (see count_rows), a spare row:
    // the line after the last row that fits is read into it, and fails.
    // (Not otherwise: a header of a million columns and no rows would take
    // a million allocations for it.)
    const bool junk = ahead.count < ahead.lines;
    start_fill(targets, ahead.count + (junk ? 1 : 0), header.data(), ahead);
    const std::size_t parts =
        junk || ahead.count > max_rows ? 1 : std::min(threads, ahead.marks.size());
    end_fill(targets,
             parts >= 2 ? rows.read_in_parts(lines, ahead, parts) : rows.read_rest(lines, 0));
    if (ahead.beyond_ascii || has_non_ascii(header)) {
      warn_of_non_utf8({header.data(), static_cast<std::size_t>(ahead.end - header.data())},
                       warned);
    }
  }

  lookup(registry, name) = std::move(loaded);
  return name;
}

}  // namespace natjoin
