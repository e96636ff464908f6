#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "csv/csv_input.h"
#include "csv/csv_reader.h"
#include "csv/import_names.h"
#include "csv/import_table.h"
#include "output/output_file.h"
#include "output/parallel_output.h"
#include "output/paths.h"
#include "output/text_sink.h"
#include "sys/error.h"
#include "sys/io.h"
#include "sys/threads.h"
#include "text/characters.h"
#include "text/scanner.h"

namespace natjoin {
namespace {

using namespace csv_import;

// A failure at `line` and `column` of the input of `t`.
csv_failure failure_at(const char* message, const csv_table& t, std::size_t line,
                       std::size_t column, std::string text) {
  return {message, std::move(text), csv_place{t.path, line, column, t.input.fd.get(), t.delimiter}};
}
csv_failure failure_at(const char* message, const csv_table& t, const csv_field& field,
                       std::string text) {
  return failure_at(message, t, field.line, field.column, std::move(text));
}

// What becomes of a record.
enum class verdict {
  keep,
  blank,        // an empty line: no record, as CSV readers take it ("" is an empty value)
  drop_fields,  // --drop-bad-rows: too few or too many fields
  drop_value,   // --drop-bad-rows: a value that cannot be held
  refuse,
};

// What a thread of the second pass keeps from one piece to the next: its
// reader and its record.
struct worker_state {
  std::size_t table = std::numeric_limits<std::size_t>::max();
  std::unique_ptr<csv_reader> reader;
  std::vector<csv_field> fields;
};

// The separators a header without a comma may hold instead.
constexpr std::string_view other_delimiters = "\t;|";

std::string delimiter_named(char c) {
  if (c == '\t') return "tab";
  return std::string("'") + c + "'";
}

class importer {
 public:
  importer(const import_options& options, std::ostream& err) : options_(options), err_(err) {
    if (options.missing) missing_int_ = is_int_text(*options.missing);
  }

  // The tables' names, from --name or the files' names.
  void name_tables() {
    std::set<std::string> taken;
    for (std::size_t k = 0; k < options_.files.size(); ++k) {
      csv_table& t = tables_.emplace_back();
      t.path = options_.files[k];
      const bool given = k < options_.names.size() && !options_.names[k].empty();
      std::string stem = given ? options_.names[k] : std::string(base_name(t.path));
      if (!given) {
        if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
      }
      t.name = stem;
      if (!is_table_name(stem)) {
        if (!options_.fix_names) {
          throw csv_failure{csv_msg::bad_name,
                            t.path + ": error: " + why_no_table_name(stem, t.path)};
        }
        t.name = fixed_name(stem, "table" + std::to_string(k + 1), true);
        err_ << "natjoin-csv: " << t.path << ": table " << quoted(stem) << " named "
             << quoted(t.name) << "\n";
      }
      if (!taken.insert(t.name).second) {
        throw csv_failure{csv_msg::bad_name,
                          t.path + ": error: another file gives the table name " + quoted(t.name) +
                              ": rename one of the files, or --name NAME "
                              "before it names its table"};
      }
    }
  }

  // The first pass over every file, so that a value that cannot be held
  // is found before the first byte is written; then the types of the
  // columns that several files share.
  void survey_all() {
    for (csv_table& t : tables_) {
      t.input = open_csv_input(t.path, options_.encoding);
      if (!t.input.encoding.empty() && options_.encoding.empty()) {
        err_ << "natjoin-csv: " << t.path << ": read as " << t.input.encoding
             << ", as its byte-order mark says\n";
      }
      survey_file(t);
    }
    decide_types();
  }

  // The second pass: the join line, then each file's block, its pieces
  // written in order by the writer's threads.
  void write(std::ostream& stream) {
    std::string line = "join(";
    for (std::size_t k = 0; k < tables_.size(); ++k) {
      if (k > 0) line += ", ";
      line += tables_[k].name;
    }
    line += ")\n";
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    block_pieces pieces(*this);
    output_writer writer(pieces, options_.threads);
    writer.write(stream);
    // A file written meanwhile gave the second pass other records than the
    // first: its block would not be the file's.
    for (const csv_table& t : tables_) t.input.check_unchanged(t.path);
  }

  // What was changed on the way, for standard error: counts of the rows
  // written.
  void summarise() const {
    for (const csv_table& t : tables_) {
      for (const column_state& c : t.found.columns) {
        for (std::size_t k = 0; k < c.replaced.size(); ++k) {
          if (c.replaced[k] == 0) continue;
          err_ << "natjoin-csv: " << t.path << ": column " << quoted(c.name) << ": "
               << counted(c.replaced[k], unheld_names[k].one, unheld_names[k].many)
               << " replaced by '" << options_.replace[k] << "'\n";
        }
      }
      const survey& f = t.found;
      if (f.dropped_fields + f.dropped_values > 0) {
        err_ << "natjoin-csv: " << t.path << ": "
             << counted(f.dropped_fields + f.dropped_values, "row", "rows") << " dropped ("
             << f.dropped_fields << " of too few or too many fields, " << f.dropped_values
             << " with a value that cannot be held)\n";
      }
      if (f.filled > 0) {
        err_ << "natjoin-csv: " << t.path << ": " << counted(f.filled, "row", "rows")
             << " of too few fields filled with " << quoted(*options_.missing) << "\n";
      }
      if (f.blank > 0) {
        err_ << "natjoin-csv: " << t.path << ": " << counted(f.blank, "empty line", "empty lines")
             << " skipped\n";
      }
    }
  }

 private:
  // Why `name`, of the file at `path`, names no table, and the way through.
  static std::string why_no_table_name(const std::string& name, const std::string& path) {
    std::string why = quoted(name);
    if (name == "result") {
      why += " is no table name: the join line reads it as the join so far";
    } else {
      why +=
          " is no table name (a name holds no space, comma or parenthesis, and is no number, "
          "text or keyword)";
    }
    struct stat info {};
    if (path == "-") {
      why += "; standard input has no name to give";
    } else if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      why += "; " + path + " is a pipe, named by the shell";
    }
    return why + "; --name NAME before the file names its table, --fix-names makes a name of it";
  }

  // The first pass over one file: the delimiter, the header, the columns'
  // types and widths, and the first record that cannot be taken, unless
  // an option takes it. A file large enough is cut into pieces at line
  // feeds, read on every thread; where a cut fell inside a quoted field
  // (the record before it runs past it), or a piece finds a record that
  // stops the import, the file is read again on one thread, which finds
  // the first such record and its place.
  void survey_file(csv_table& t) {
    std::vector<csv_field> fields;
    std::uint64_t rows_from = 0;
    // One reader, its buffer kept, for every read of this thread.
    csv_reader& reader = main_reader_;
    t.delimiter = options_.delimiter;
    if (t.delimiter == 0) {
      reader.use(t.input.fd.get(), ',');
      const bool header = read_header(t, reader, fields, rows_from);
      t.delimiter = header && fields.size() == 1 ? sensed_delimiter(t, fields[0]) : ',';
    }
    reader.use(t.input.fd.get(), t.delimiter);
    if (!read_header(t, reader, fields, rows_from)) {
      throw csv_failure{csv_msg::bad_name,
                        t.path +
                            ":1:1: error: the file is empty: a table needs a column, "
                            "named by a header"};
    }
    name_columns(t, fields, reader.offset());
    if (!options_.no_header) rows_from = reader.offset();
    t.pieces = cut(t, rows_from);
    if (t.pieces.size() > 1 && survey_pieces(t)) return;
    t.pieces = {csv_piece{rows_from}};
    t.found = fresh(t.found);
    reader.restart(0);
    reader.skip_lines(options_.skip_lines);
    if (!options_.no_header) reader.next(fields);
    for (std::uint64_t at = reader.offset(); reader.next(fields); at = reader.offset()) {
      survey_record(t, t.found, fields, at, fields.front().line);
    }
    t.check(reader);
  }

  // A survey of no record yet, of the columns of `s`.
  static survey fresh(const survey& s) {
    survey made;
    for (const column_state& c : s.columns) made.columns.emplace_back().name = c.name;
    return made;
  }

  // Reads, from the file's start, the lines --skip-lines passes and the
  // first record, the header (with --no-header, the first row), which
  // starts at the byte `start`; false where the file holds none.
  bool read_header(const csv_table& t, csv_reader& reader, std::vector<csv_field>& fields,
                   std::uint64_t& start) const {
    reader.restart(0);
    if (!reader.skip_lines(options_.skip_lines)) {
      t.check(reader);
      throw csv_failure{csv_msg::bad_name, t.path + ": error: the file has fewer lines than the " +
                                               std::to_string(options_.skip_lines) +
                                               " that --skip-lines passes"};
    }
    start = reader.offset();
    if (reader.next(fields)) return true;
    t.check(reader);
    return false;
  }

  // The delimiter of a file whose header, `header`, holds no comma: the
  // one of tab, ';' and '|' it holds, said on standard error; a comma for
  // none; refused for several.
  char sensed_delimiter(const csv_table& t, const csv_field& header) const {
    std::string held;
    for (const char c : other_delimiters) {
      if (header.text.find(c) != std::string_view::npos) held += c;
    }
    if (held.empty()) return ',';
    if (held.size() > 1) {
      std::string options;
      for (const char c : held) {
        if (!options.empty()) options += " or ";
        options += "--delimiter " + std::string(c == '\t' ? "tab" : c == ';' ? "';'" : "'|'");
      }
      throw failure_at(csv_msg::cannot_read, t, header,
                       "the header holds no comma but several other separators; " + options +
                           " reads the file with one of them");
    }
    err_ << "natjoin-csv: " << t.path << ": read with " << delimiter_named(held[0])
         << " between fields, the one separator its header holds (--delimiter sets another)\n";
    return held[0];
  }

  // The pieces of the file's records from `from` on: about a piece of the
  // writer's text each (output/parallel_output.h), one for one thread.
  std::vector<csv_piece> cut(const csv_table& t, std::uint64_t from) const {
    if (options_.threads <= 1) return {csv_piece{from}};
    // A piece's text takes some more bytes than its records.
    const std::uint64_t piece_bytes = output_piece_bytes(options_.threads) / 2;
    const std::uint64_t size = std::max(from, t.size());
    const std::uint64_t count = std::max<std::uint64_t>(1, (size - from) / piece_bytes);
    std::vector<csv_piece> pieces{{from}};
    for (std::uint64_t k = 1; k < count; ++k) {
      const std::uint64_t at = t.line_start_after(from + (size - from) / count * k - 1);
      if (at >= size || at <= pieces.back().from) continue;
      pieces.back().to = at;
      pieces.push_back({at});
    }
    return pieces;
  }

  // The first pass over `t`'s pieces on every thread, each thread a run of
  // pieces in order; false where a piece's records do not end where the
  // next piece starts, or a record would stop the import.
  bool survey_pieces(csv_table& t) const {
    const std::size_t threads = std::min(options_.threads, t.pieces.size());
    std::vector<survey> parts(threads);
    std::vector<char> sound(threads, 0);
    run_ranges(0, t.pieces.size(), threads,
               [&](std::size_t k, std::size_t first, std::size_t last) {
                 survey& part = parts[k];
                 part = fresh(t.found);
                 const csv_piece run{t.pieces[first].from, t.pieces[last - 1].to};
                 csv_reader reader(t.input.fd.get(), t.delimiter);
                 reader.restart(run.from, run.to - run.from);
                 std::vector<csv_field> fields;
                 try {
                   for (std::size_t p = first; p < last; ++p) {
                     const std::uint64_t end = t.pieces[p].to - run.from;
                     for (std::uint64_t at = reader.offset(); at < end && reader.next(fields);
                          at = reader.offset()) {
                       survey_record(t, part, fields, run.from + at, fields.front().line);
                     }
                     if (p + 1 < t.pieces.size() && reader.offset() != end) return;
                   }
                 } catch (const csv_failure&) {
                   return;
                 }
                 if (reader.failed()) return;
                 sound[k] = 1;
               });
    if (std::find(sound.begin(), sound.end(), 0) != sound.end()) return false;
    for (const survey& part : parts) t.found.add(part);
    return true;
  }

  // What becomes of the record `fields` of `t`. Where no option takes it,
  // the verdict is refuse, and `why`, where not null, says why and what
  // would take it. Both passes judge each record alike.
  verdict judge(const csv_table& t, const std::vector<csv_field>& fields, csv_failure* why) const {
    if (plain(fields, t.found.columns.size())) return verdict::keep;
    return judge_closely(t, fields, why);
  }

  // Whether a record is kept as it is without a closer look, as most are:
  // a field a column, no byte to replace or check, every quote closed, and
  // no empty line.
  static bool plain(const std::vector<csv_field>& fields, std::size_t columns) {
    std::uint8_t seen = 0;
    for (const csv_field& f : fields) seen |= f.flags;
    constexpr std::uint8_t looked_at =
        csv_field::unclosed | csv_field::unheld | csv_field::non_ascii;
    return fields.size() == columns && (seen & looked_at) == 0 && !empty_line(fields);
  }

  // Whether a record is an empty line, no record to CSV readers (a quoted
  // "" is an empty value).
  static bool empty_line(const std::vector<csv_field>& fields) {
    return fields.size() == 1 && fields[0].text.empty() &&
           (fields[0].flags & csv_field::quoted) == 0;
  }

  // judge() of a record that is not plain.
  verdict judge_closely(const csv_table& t, const std::vector<csv_field>& fields,
                        csv_failure* why) const {
    const std::size_t columns = t.found.columns.size();
    const auto refuse = [&](csv_failure failure) {
      if (why != nullptr) *why = std::move(failure);
      return verdict::refuse;
    };
    std::uint8_t seen = 0;
    for (const csv_field& f : fields) seen |= f.flags;
    if ((seen & csv_field::unclosed) != 0) {
      for (const csv_field& f : fields) {
        if ((f.flags & csv_field::unclosed) != 0) {
          return refuse(unclosed(t, f));
        }
      }
    }
    if (empty_line(fields)) return verdict::blank;
    const bool few = fields.size() < columns;
    if (fields.size() != columns && !(few && options_.missing)) {
      if (options_.drop_bad_rows) return verdict::drop_fields;
      std::string detail = std::to_string(fields.size()) +
                           (fields.size() == 1 ? " field" : " fields") + " where the " +
                           (options_.no_header ? "first row" : "header") + " has " +
                           std::to_string(columns) + ": ";
      if (few) {
        detail += "--missing VALUE fills the absent fields; ";
      } else if (!options_.no_header) {
        detail +=
            "if lines stand above the header, --skip-lines N passes them; if the header "
            "lacks names, --no-header --skip-lines " +
            std::to_string(options_.skip_lines + 1) + " names the columns c1, c2, ...; ";
      }
      return refuse(failure_at(csv_msg::cannot_hold, t, fields.front(),
                               detail + "--drop-bad-rows drops such records"));
    }
    if ((seen & (csv_field::unheld | csv_field::non_ascii)) == 0) return verdict::keep;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const csv_field& f = fields[k];
      if ((f.flags & csv_field::unheld) != 0) {
        for (const char c : f.text) {
          if (!unheld(c) || !options_.replace[unheld_slot(c)].empty()) continue;
          if (options_.drop_bad_rows) return verdict::drop_value;
          const unheld_byte& named = unheld_names[unheld_slot(c)];
          // A decimal comma, as European files write numbers: a point for it.
          const bool decimal = c == ',' && is_decimal_comma(f.text);
          return refuse(failure_at(csv_msg::cannot_hold, t, f,
                                   "the value " + quoted(f.text) + " of column " +
                                       quoted(t.found.columns[k].name) + " holds " + named.named +
                                       ", which a text of a query file cannot hold; " +
                                       (decimal ? "--replace comma=." : named.option) +
                                       " replaces it, --drop-bad-rows drops such rows"));
        }
      }
      if ((f.flags & csv_field::non_ascii) != 0) {
        const std::size_t bad = first_non_utf8(f.text);
        if (bad == std::string_view::npos) continue;
        if (options_.drop_bad_rows) return verdict::drop_value;
        return refuse(not_utf8(t, f, bad));
      }
    }
    return verdict::keep;
  }

  // The refusal of `field`, whose quote the file never closes.
  static csv_failure unclosed(const csv_table& t, const csv_field& field) {
    return failure_at(
        csv_msg::cannot_read, t, field,
        "the quote that opens this field is never closed, so the rest of the file would be "
        "one value; close it, or write a quote that stands for itself in a quoted field as "
        "two (\"\")");
  }

  // The refusal of the byte `bad` of `field`, no part of a UTF-8
  // character: at its own line and column, with the encoding it likely
  // belongs to.
  csv_failure not_utf8(const csv_table& t, const csv_field& field, std::size_t bad) const {
    std::size_t line = field.line;
    std::size_t column = field.column + ((field.flags & csv_field::quoted) != 0 ? 1 : 0);
    for (std::size_t k = 0; k < bad; ++k) {
      const char c = field.text[k];
      if (c == '\n' || (c == '\r' && (k + 1 == field.text.size() || field.text[k + 1] != '\n'))) {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    const auto byte = static_cast<unsigned char>(field.text[bad]);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", byte);
    std::string why = std::string("the byte ") + hex + " is no part of a UTF-8 character";
    if (t.input.encoding.empty() && options_.encoding.empty()) {
      // Bytes 0x80 to 0x9F are typographic quotes, dashes and the euro sign
      // in Windows-1252, control codes in Latin-1, which no text holds.
      why += std::string(": the file is likely Windows-1252") +
             (byte >= 0xA0 ? " or Latin-1" : "") +
             "; --encoding WINDOWS-1252 reads it, --drop-bad-rows drops such rows";
    }
    return failure_at(csv_msg::cannot_read, t, line, column, std::move(why));
  }

  // One record of the first pass, whose first field starts on line `line`
  // of the file (counted from the reader's start) and whose bytes start at
  // the byte `offset`.
  void survey_record(const csv_table& t, survey& s, const std::vector<csv_field>& fields,
                     std::uint64_t offset, std::size_t line) const {
    switch (judge(t, fields, nullptr)) {
      case verdict::refuse: {
        csv_failure why{};
        judge(t, fields, &why);
        throw why;
      }
      case verdict::blank:
        ++s.blank;
        return;
      case verdict::drop_fields:
        ++s.dropped_fields;
        return;
      case verdict::drop_value:
        ++s.dropped_values;
        return;
      case verdict::keep:
        break;
    }
    for (std::size_t k = 0; k < s.columns.size(); ++k) {
      column_state& c = s.columns[k];
      c.any = true;
      if (k >= fields.size()) {
        c.longest = std::max(c.longest, options_.missing->size());
        if (!missing_int_ && !c.first_filled.any())
          c.first_filled = {*options_.missing, offset, 0, 0};
        continue;
      }
      const csv_field& f = fields[k];
      std::size_t width = f.text.size();
      if ((f.flags & csv_field::unheld) != 0) {
        for (const char b : f.text) {
          if (!unheld(b)) continue;
          const std::size_t slot = unheld_slot(b);
          ++c.replaced[slot];
          width += options_.replace[slot].size() - 1;
        }
      }
      c.longest = std::max(c.longest, width);
      if (c.all_ints && !is_int_text(f.text, f.flags)) {
        c.all_ints = false;
        c.first_text = {std::string(f.text.substr(0, 64)), offset, f.line - line, f.column};
      }
    }
    if (fields.size() < s.columns.size()) ++s.filled;
  }

  // Names the columns after the header `fields`, whose record ends at the
  // byte `header_end`.
  void name_columns(csv_table& t, const std::vector<csv_field>& fields,
                    std::uint64_t header_end) const {
    std::vector<column_state>& columns = t.found.columns;
    columns.clear();
    std::set<std::string> taken;
    std::map<std::string, std::size_t> numbered;  // the next number of a repeated name
    for (std::size_t k = 0; k < fields.size(); ++k) {
      column_state& c = columns.emplace_back();
      const std::string instead = "c" + std::to_string(k + 1);
      const csv_field& f = fields[k];
      if (options_.no_header) {
        c.name = instead;
      } else {
        const std::string given(f.text);
        c.name = given;
        if ((f.flags & csv_field::unclosed) != 0) {
          throw unclosed(t, f);
        }
        if (const std::size_t bad = first_non_utf8(given); bad != std::string::npos) {
          throw not_utf8(t, f, bad);
        }
        if (!is_name(given)) {
          if (!options_.fix_names) {
            std::string why = quoted(given) + " is no column name";
            if (given.find_first_of("\n\r") != std::string::npos) {
              why += ": it holds a line break, inside the quotes that begin it";
            } else {
              why +=
                  " (a name holds no space, comma or parenthesis, and is no number, text or "
                  "keyword)";
            }
            // The record after the header, for what lines above it would show.
            csv_reader after(t.input.fd.get(), t.delimiter);
            after.restart(header_end);
            std::vector<csv_field> next;
            const std::size_t next_fields = after.next(next) ? next.size() : 0;
            if (next_fields > fields.size()) {
              why += "; if lines stand above the header (the record after it has " +
                     std::to_string(next_fields) + " fields), --skip-lines N passes them";
            }
            throw failure_at(csv_msg::bad_name, t, f, why + "; --fix-names makes one of it");
          }
          c.name = fixed_name(given, instead, false);
        }
      }
      if (!taken.insert(c.name).second) {
        if (!options_.fix_names) {
          throw failure_at(csv_msg::bad_name, t, f,
                           "the column name " + quoted(c.name) +
                               " comes twice; --fix-names numbers the repeats");
        }
        // Each name's numbers go on from the last it gave: a header of one
        // name many times costs no more than one of many names.
        std::size_t& next = numbered[c.name];
        for (next = std::max<std::size_t>(next, 2);; ++next) {
          std::string made = c.name + "_" + std::to_string(next);
          if (taken.insert(made).second) {
            c.name = std::move(made);
            ++next;
            break;
          }
        }
      }
      if (!options_.no_header && c.name != f.text) {
        err_ << "natjoin-csv: " << place(t.path, f.line, f.column) << ": column " << quoted(f.text)
             << " named " << quoted(c.name) << "\n";
      }
    }
  }

  // The columns' types: a column is int where its values are, and where
  // every file that shares its name and gives it a value has it int too,
  // since natjoin joins on the name only where the types agree; else text,
  // said on standard error where another file made it so.
  void decide_types() {
    std::map<std::string, std::pair<const csv_table*, const column_state*>> texts;
    std::set<std::string> ints;
    for (const csv_table& t : tables_) {
      for (const column_state& c : t.found.columns) {
        if (c.any && !c.is_int()) texts.insert({c.name, {&t, &c}});
        if (c.is_int()) ints.insert(c.name);
      }
    }
    // A column made text by another file, or by the value --missing gives
    // where the file's own values are ints.
    struct note {
      const csv_table* table;
      const column_state* column;
      const csv_table* other;  // `table` for --missing's value
      const text_example* example;
    };
    std::vector<note> notes;
    for (csv_table& t : tables_) {
      for (column_state& c : t.found.columns) {
        const auto text = texts.find(c.name);
        c.text = text != texts.end() || !(c.is_int() || (!c.any && ints.contains(c.name)));
        if (c.is_int() && c.text) {
          notes.push_back({&t, &c, text->second.first, &text->second.second->no_int()});
        } else if (c.all_ints && c.first_filled.any()) {
          notes.push_back({&t, &c, &t, &c.first_filled});
        }
      }
    }
    // The lines of the values named, each file read once up to the last.
    std::map<std::pair<const csv_table*, std::uint64_t>, std::size_t> lines;
    for (const note& n : notes) lines[{n.other, n.example->offset}] = 0;
    std::unique_ptr<csv_reader> reader;
    const csv_table* reading = nullptr;
    for (auto& [at, line] : lines) {
      if (at.first != reading) {
        reading = at.first;
        reader = std::make_unique<csv_reader>(reading->input.fd.get(), reading->delimiter);
        reader->restart(0);
      }
      while (reader->offset() < at.second && reader->skip_lines(1)) {
      }
      line = reader->line();
    }
    for (const note& n : notes) {
      const text_example& e = *n.example;
      const std::size_t line = lines[{n.other, e.offset}] + e.line_in_record;
      err_ << "natjoin-csv: " << n.table->path << ": column " << quoted(n.column->name)
           << " is char(" << n.column->longest << ")";
      if (n.other != n.table) err_ << ", as in " << n.other->path;
      err_ << ", where ";
      if (e.column == 0) {
        err_ << "the value " << quoted(e.value) << " that --missing gives a field of line " << line;
      } else {
        err_ << "its value " << quoted(e.value) << " at " << place(n.other->path, line, e.column);
      }
      err_ << " is no int\n";
    }
  }

  // The second pass's pieces: each table's pieces in order, the first
  // with the table's header.
  class block_pieces : public row_pieces {
   public:
    explicit block_pieces(const importer& run) : run_(run), workers_(run.options_.threads) {
      for (std::size_t t = 0; t < run.tables_.size(); ++t) {
        for (std::size_t p = 0; p < run.tables_[t].pieces.size(); ++p) all_.push_back({t, p});
      }
    }
    std::size_t count() const override { return all_.size(); }
    void write(text_sink& out, std::size_t piece, std::size_t worker) override {
      const auto [t, p] = all_[piece];
      const csv_table& table = run_.tables_[t];
      worker_state& w = workers_[worker];
      if (w.table != t) {
        if (!w.reader) w.reader = std::make_unique<csv_reader>(-1, ',');
        w.reader->use(table.input.fd.get(), table.delimiter);
        w.table = t;
      }
      if (p == 0) run_.write_header(table, out);
      const csv_piece& at = table.pieces[p];
      w.reader->restart(at.from, at.to - at.from);
      run_.write_rows(table, w, at.to - at.from, out);
      table.check(*w.reader);
    }

   private:
    const importer& run_;
    std::vector<std::pair<std::size_t, std::size_t>> all_;  // table, piece
    std::vector<worker_state> workers_;
  };

  void write_header(const csv_table& t, text_sink& sink) const {
    sink.append("\n");
    sink.append(t.name);
    sink.append("(");
    for (std::size_t k = 0; k < t.found.columns.size(); ++k) {
      const column_state& c = t.found.columns[k];
      if (k > 0) sink.append(", ");
      sink.append(c.name);
      if (c.text) {
        sink.append(" char(" + std::to_string(c.longest) + ")");
      } else {
        sink.append(" int");
      }
    }
    sink.append(")\n");
  }

  // The rows of the records that start in `w`'s reader's next `length`
  // bytes, as the first pass let them be.
  void write_rows(const csv_table& t, worker_state& w, std::uint64_t length,
                  text_sink& sink) const {
    std::vector<csv_field>& fields = w.fields;
    const std::vector<column_state>& columns = t.found.columns;
    while (w.reader->offset() < length && w.reader->next(fields)) {
      if (judge(t, fields, nullptr) != verdict::keep) continue;
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k > 0) sink.append(std::string_view(", "));
        const bool text = columns[k].text;
        if (k >= fields.size()) {
          if (text) {
            sink.append_quoted(*options_.missing);
          } else {
            sink.append(*options_.missing);
          }
          continue;
        }
        const csv_field& f = fields[k];
        if ((f.flags & csv_field::unheld) == 0) {
          if (text) {
            sink.append_quoted(f.text);
          } else {
            sink.append(f.text);
          }
          continue;
        }
        if (text) sink.append('\'');
        for (const char b : f.text) {
          if (unheld(b)) {
            sink.append(options_.replace[unheld_slot(b)]);
          } else {
            sink.append(b);
          }
        }
        if (text) sink.append('\'');
      }
      sink.append('\n');
    }
  }

  const import_options& options_;
  std::ostream& err_;
  bool missing_int_ = false;
  csv_reader main_reader_{-1, ','};
  std::deque<csv_table> tables_;
};

// Lets the process hold a descriptor for every input, where its limit is
// lower and the hard limit allows.
void allow_descriptors(std::size_t inputs) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(inputs) + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
  }
}

}  // namespace

int import_csv(const import_options& options, std::ostream& out, std::ostream& err) {
  importer run(options, err);
  output_file file;
  try {
    allow_descriptors(options.files.size());
    run.name_tables();
    run.survey_all();
    const char* const path = options.output == "-" ? "/dev/stdout" : options.output.c_str();
    if (const int failure = file.open(path, 0666); failure != 0) {
      throw csv_failure{msg::cannot_write, options.output + ": " + std::strerror(failure)};
    }
    run.write(file.stream());
    if (const int failure = file.commit(); failure != 0) {
      throw csv_failure{msg::cannot_write, options.output + ": " + std::strerror(failure)};
    }
  } catch (const csv_failure& failure) {
    file.discard();
    out << failure.message << '\n' << std::flush;
    report_failure(failure, err, options.colour);
    return 1;
  }
  run.summarise();
  return 0;
}

}  // namespace natjoin
