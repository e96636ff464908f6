#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "csv/csv_reader.h"
#include "output/output_file.h"
#include "output/parallel_output.h"
#include "output/paths.h"
#include "output/text_sink.h"
#include "sys/error.h"
#include "sys/threads.h"
#include "text/characters.h"
#include "text/scanner.h"

namespace natjoin {
namespace {

// A failure of the import: the fixed line and what standard error says.
struct import_failure {
  const char* message;
  std::string detail;
};

// Whether `name` is a name in a query file: one identifier, no keyword,
// number or quoted text.
bool is_name(std::string_view name) {
  if (name.empty()) return false;
  scanner scan(name);
  if (scan.kind != tok_ident || scan.text() != name) return false;
  scan.next();
  return scan.kind == tok_end;
}

// Each byte of unheld_bytes, in its order: how messages name it, and the
// option that replaces it.
struct unheld_byte {
  const char* named;  // in a message of it: "a space"
  const char* one;    // counted: "1 space", "2 spaces"
  const char* many;
  const char* option;
};
constexpr unheld_byte unheld_names[] = {
    {"a space", "space", "spaces", "--replace space=_"},
    {"a comma", "comma", "commas", "--replace comma=;"},
    {"a parenthesis '('", "'('", "'('s", "--replace '(=['"},
    {"a parenthesis ')'", "')'", "')'s", "--replace ')=]'"},
    {"a line break", "line feed", "line feeds", "--replace newline=_"},
    {"a carriage return", "carriage return", "carriage returns", "--replace newline=_"},
};
static_assert(std::size(unheld_names) == unheld_bytes.size());

// Where `c` stands in unheld_bytes, or npos.
std::size_t unheld_slot(char c) { return unheld_bytes.find(c); }
bool unheld(char c) { return unheld_slot(c) != std::string_view::npos; }

// `name` made a name: what ends a word becomes '_', and a start that would
// make it a number, a text or a keyword gets one before it.
std::string fixed_name(std::string_view name, const std::string& instead) {
  if (name.empty()) return instead;
  std::string made(name);
  for (char& c : made) {
    if (unheld(c)) c = '_';
  }
  if (!is_name(made)) made = "_" + made;
  return is_name(made) ? made : instead;
}

// Whether `field` is an int as natjoin writes one: digits, no leading
// zero, at most 2147483647.
bool is_int_field(const csv_field& field) {
  const std::string_view text = field.text;
  if ((field.flags & csv_field::non_digit) != 0 || text.empty() || text.size() > 10) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  return text.size() < 10 || text <= "2147483647";
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The start of an error at `field` of the file at `path`: "PATH:LINE:COL:
// error: ".
std::string error_at(const std::string& path, const csv_field& field) {
  return path + ":" + std::to_string(field.line) + ":" + std::to_string(field.column) + ": error: ";
}

// A value or name as messages show it (quoted), its first 60 bytes.
std::string shown(std::string_view text) {
  return text.size() > 60 ? quoted(text.substr(0, 60)) + "..." : quoted(text);
}

struct column_state {
  std::string name;
  bool all_ints = true;
  bool any = false;
  std::size_t longest = 0;
  std::array<std::uint64_t, unheld_bytes.size()> replaced{};  // by unheld_slot

  // Whether the column is int: some value, every one an int.
  bool is_int() const { return all_ints && any; }
};

// A stretch of a CSV file that holds whole records, from the byte `from` to
// the byte `to` (the largest number: to the file's end).
struct csv_piece {
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
};

class csv_file {
 public:
  explicit csv_file(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) {
      throw import_failure{csv_msg::cannot_read, path + ": " + std::strerror(errno)};
    }
  }
  csv_file(const csv_file&) = delete;
  csv_file& operator=(const csv_file&) = delete;
  ~csv_file() { std::fclose(file_); }

  // A reader from the start.
  std::unique_ptr<csv_reader> read() {
    std::unique_ptr<csv_reader> reader;
    read(csv_piece{}, reader);
    return reader;
  }
  // Sets `reader` to read `piece`'s bytes: the reader it holds started
  // again, or a new one.
  void read(const csv_piece& piece, std::unique_ptr<csv_reader>& reader) {
    seek(piece.from);
    if (reader) {
      reader->restart(piece.from == 0, piece.to - piece.from);
    } else {
      reader = std::make_unique<csv_reader>(file_, piece.from == 0, piece.to - piece.from);
    }
  }
  std::uint64_t size() const {
    struct stat info {};
    if (::fstat(::fileno(file_), &info) != 0) fail();
    return static_cast<std::uint64_t>(info.st_size);
  }
  // Where the first line feed at or after `at` ends its line, or the end of
  // the file.
  std::uint64_t line_start_after(std::uint64_t at) const {
    char block[4096];
    for (;;) {
      const ssize_t n = ::pread(::fileno(file_), block, sizeof block, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail();
      if (n == 0) return at;
      if (const void* feed = std::memchr(block, '\n', static_cast<std::size_t>(n))) {
        return at + static_cast<std::uint64_t>(static_cast<const char*>(feed) - block) + 1;
      }
      at += static_cast<std::uint64_t>(n);
    }
  }
  void check(const csv_reader& reader) const {
    if (reader.failed()) fail();
  }

 private:
  [[noreturn]] void fail() const {
    throw import_failure{csv_msg::cannot_read, path_ + ": " + std::strerror(errno)};
  }
  void seek(std::uint64_t at) {
    if (std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0) fail();
  }

  std::string path_;
  std::FILE* file_;
};

// One CSV file's table: its columns from the first pass, and the rows it
// drops.
struct csv_table {
  std::string path;
  std::string name;
  std::vector<column_state> columns;
  std::uint64_t dropped_fields = 0;  // rows of too few or too many fields
  std::uint64_t dropped_values = 0;  // rows with a value a text cannot hold
  // Its rows, after the header, cut where the first pass found records to
  // start; one piece where it was read on one thread.
  std::vector<csv_piece> pieces;

  // Adds what the first pass found in `part`, a table of the same columns.
  void add(const csv_table& part) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      column_state& c = columns[k];
      const column_state& p = part.columns[k];
      c.all_ints = c.all_ints && p.all_ints;
      c.any = c.any || p.any;
      c.longest = std::max(c.longest, p.longest);
      for (std::size_t b = 0; b < c.replaced.size(); ++b) c.replaced[b] += p.replaced[b];
    }
    dropped_fields += part.dropped_fields;
    dropped_values += part.dropped_values;
  }
};

// What a thread of the second pass keeps from one piece to the next: the
// file it reads, its reader and its record, and which columns hold texts.
struct worker_state {
  std::size_t table = std::numeric_limits<std::size_t>::max();
  std::unique_ptr<csv_file> file;
  std::unique_ptr<csv_reader> reader;
  std::vector<csv_field> fields;
  std::vector<bool> texts;
};

class importer {
 public:
  importer(const import_options& options, std::ostream& err) : options_(options), err_(err) {}

  // The tables' names, from the files' names.
  void name_tables() {
    std::set<std::string> taken;
    for (std::size_t k = 0; k < options_.files.size(); ++k) {
      csv_table& t = tables_.emplace_back();
      t.path = options_.files[k];
      std::string stem(base_name(t.path));
      if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
      t.name = stem;
      if (!is_name(stem)) {
        if (!options_.fix_names) {
          throw import_failure{csv_msg::bad_name,
                               t.path + ": error: " + shown(stem) +
                                   " is no table name (a name holds no space, comma or "
                                   "parenthesis, and is no number, text or keyword); "
                                   "--fix-names makes one of it"};
        }
        t.name = fixed_name(stem, "table" + std::to_string(k + 1));
      }
      if (!taken.insert(t.name).second) {
        throw import_failure{csv_msg::bad_name, t.path +
                                                    ": error: another file gives the table name " +
                                                    shown(t.name) + ": rename one of the files"};
      }
    }
  }

  // The first pass over every file, so that a value that cannot be held
  // is found before the first byte is written.
  void survey_all() {
    for (csv_table& t : tables_) {
      csv_file file(t.path);
      survey(file, t);
    }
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
  }

  void summarise() const {
    for (const csv_table& t : tables_) {
      for (const column_state& c : t.columns) {
        for (std::size_t k = 0; k < c.replaced.size(); ++k) {
          if (c.replaced[k] == 0) continue;
          err_ << "natjoin-csv: " << t.path << ": column " << shown(c.name) << ": "
               << counted(c.replaced[k], unheld_names[k].one, unheld_names[k].many)
               << " replaced by '" << options_.replace[static_cast<unsigned char>(unheld_bytes[k])]
               << "'\n";
        }
      }
      if (t.dropped_fields + t.dropped_values > 0) {
        err_ << "natjoin-csv: " << t.path << ": "
             << counted(t.dropped_fields + t.dropped_values, "row", "rows") << " dropped ("
             << t.dropped_fields << " of too few or too many fields, " << t.dropped_values
             << " with a value a text cannot hold)\n";
      }
    }
  }

 private:
  // The first pass: the header, the columns' types and widths, and the
  // first value that cannot be held, unless its row is dropped. A file
  // large enough is cut into pieces at line feeds, read on every thread;
  // where a cut fell inside a quoted field (the record before it runs past
  // it), or a piece finds a record that stops the import, the file is read
  // again on one thread, which finds the first such record and its line.
  void survey(csv_file& file, csv_table& t) const {
    std::vector<csv_field> fields;
    csv_piece rows;  // the records after the header
    {
      const auto reader = file.read();
      if (!reader->next(fields)) {
        file.check(*reader);
        throw import_failure{csv_msg::bad_name,
                             t.path +
                                 ":1:1: error: the file is empty: a table needs a column, named "
                                 "by a header"};
      }
      name_columns(t, fields);
      if (!options_.no_header) rows.from = reader->offset();
    }
    t.pieces = cut(file, rows.from);
    if (t.pieces.size() > 1 && survey_pieces(t)) return;
    t.pieces = {rows};
    const auto reader = file.read();
    bool header = !options_.no_header;
    while (reader->next(fields)) {
      if (header) {
        header = false;
        continue;
      }
      survey_record(t, fields);
    }
    file.check(*reader);
  }

  // The pieces of the file's records from `from` on: about a piece of the
  // writer's text each (output/parallel_output.h), one for one thread.
  std::vector<csv_piece> cut(const csv_file& file, std::uint64_t from) const {
    if (options_.threads <= 1) return {csv_piece{from}};
    // A piece's text takes some more bytes than its records.
    const std::uint64_t piece_bytes = output_piece_bytes(options_.threads) / 2;
    const std::uint64_t size = std::max(from, file.size());
    const std::uint64_t count = std::max<std::uint64_t>(1, (size - from) / piece_bytes);
    std::vector<csv_piece> pieces{{from}};
    for (std::uint64_t k = 1; k < count; ++k) {
      const std::uint64_t at = file.line_start_after(from + (size - from) / count * k - 1);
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
    std::vector<csv_table> parts(threads);
    std::vector<char> sound(threads, 0);
    run_parts(threads, [&](std::size_t k) {
      csv_table& part = parts[k];
      part.path = t.path;
      part.columns = t.columns;
      for (column_state& c : part.columns) c = {c.name};
      const std::size_t first = t.pieces.size() * k / threads;
      const std::size_t last = t.pieces.size() * (k + 1) / threads;
      csv_file file(t.path);
      std::unique_ptr<csv_reader> reader;
      const csv_piece run{t.pieces[first].from, t.pieces[last - 1].to};
      file.read(run, reader);
      std::vector<csv_field> fields;
      try {
        for (std::size_t p = first; p < last; ++p) {
          const std::uint64_t end = t.pieces[p].to - run.from;
          while (reader->offset() < end && reader->next(fields)) survey_record(part, fields);
          if (p + 1 < t.pieces.size() && reader->offset() != end) return;
        }
      } catch (const import_failure&) {
        return;
      }
      file.check(*reader);
      sound[k] = 1;
    });
    if (std::find(sound.begin(), sound.end(), 0) != sound.end()) return false;
    for (const csv_table& part : parts) t.add(part);
    return true;
  }

  // One record of the first pass.
  void survey_record(csv_table& t, const std::vector<csv_field>& fields) const {
    if (fields.size() != t.columns.size()) {
      if (options_.drop_bad_rows) {
        ++t.dropped_fields;
        return;
      }
      throw import_failure{csv_msg::cannot_hold,
                           error_at(t.path, fields.front()) + std::to_string(fields.size()) +
                               (fields.size() == 1 ? " field" : " fields") +
                               " where the header has " + std::to_string(t.columns.size()) +
                               "; --drop-bad-rows drops such rows"};
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const std::string_view text = fields[k].text;
      if ((fields[k].flags & csv_field::unheld) == 0) continue;
      for (const char c : text) {
        if (!unheld(c)) continue;
        if (options_.replace[static_cast<unsigned char>(c)] != 0) {
          ++t.columns[k].replaced[unheld_slot(c)];
          continue;
        }
        if (options_.drop_bad_rows) {
          ++t.dropped_values;
          return;
        }
        throw import_failure{csv_msg::cannot_hold,
                             error_at(t.path, fields[k]) + "the value " + shown(text) +
                                 " of column " + shown(t.columns[k].name) + " holds " +
                                 unheld_names[unheld_slot(c)].named +
                                 ", which a text of a query file cannot hold; " +
                                 unheld_names[unheld_slot(c)].option +
                                 " replaces it, --drop-bad-rows drops such rows"};
      }
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      column_state& c = t.columns[k];
      c.any = true;
      c.all_ints = c.all_ints && is_int_field(fields[k]);
      c.longest = std::max(c.longest, fields[k].text.size());
    }
  }

  void name_columns(csv_table& t, const std::vector<csv_field>& fields) const {
    t.columns.clear();
    std::set<std::string> taken;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      column_state& c = t.columns.emplace_back();
      const std::string instead = "c" + std::to_string(k + 1);
      if (options_.no_header) {
        c.name = instead;
      } else {
        const std::string given(fields[k].text);
        c.name = given;
        if (!is_name(given)) {
          if (!options_.fix_names) {
            throw import_failure{
                csv_msg::bad_name,
                error_at(t.path, fields[k]) + shown(given) +
                    " is no column name (a name holds no space, comma or parenthesis, and is "
                    "no number, text or keyword); --fix-names makes one of it"};
          }
          c.name = fixed_name(given, instead);
        }
      }
      if (!taken.insert(c.name).second) {
        if (!options_.fix_names) {
          throw import_failure{csv_msg::bad_name,
                               error_at(t.path, fields[k]) + "the column name " + shown(c.name) +
                                   " comes twice; --fix-names numbers the repeats"};
        }
        for (int n = 2;; ++n) {
          const std::string numbered = c.name + "_" + std::to_string(n);
          if (taken.insert(numbered).second) {
            c.name = numbered;
            break;
          }
        }
      }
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
        w.reader.reset();  // it reads the file before
        w.file = std::make_unique<csv_file>(table.path);
        w.table = t;
        w.texts.clear();
        for (const column_state& c : table.columns) w.texts.push_back(!c.is_int());
      }
      if (p == 0) run_.write_header(table, out);
      w.file->read(table.pieces[p], w.reader);
      run_.write_rows(table, w, table.pieces[p].to - table.pieces[p].from, out);
      w.file->check(*w.reader);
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
    for (std::size_t k = 0; k < t.columns.size(); ++k) {
      const column_state& c = t.columns[k];
      if (k > 0) sink.append(", ");
      sink.append(c.name);
      if (c.is_int()) {
        sink.append(" int");
      } else {
        sink.append(" char(" + std::to_string(c.longest) + ")");
      }
    }
    sink.append(")\n");
  }

  // The rows of the records that start in `w`'s reader's next `length`
  // bytes, as the first pass let them be.
  void write_rows(const csv_table& t, worker_state& w, std::uint64_t length,
                  text_sink& sink) const {
    std::vector<csv_field>& fields = w.fields;
    while (w.reader->offset() < length && w.reader->next(fields)) {
      if (fields.size() != t.columns.size()) continue;  // dropped in the first pass
      std::uint8_t seen = 0;
      for (const csv_field& f : fields) seen |= f.flags;
      if ((seen & csv_field::unheld) != 0 && !held(fields)) continue;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) sink.append(std::string_view(", "));
        const csv_field& f = fields[k];
        if ((f.flags & csv_field::unheld) == 0) {
          if (w.texts[k]) {
            sink.append_quoted(f.text);
          } else {
            sink.append(f.text);
          }
          continue;
        }
        if (w.texts[k]) sink.append('\'');
        for (const char b : f.text) {
          sink.append(unheld(b) ? options_.replace[static_cast<unsigned char>(b)] : b);
        }
        if (w.texts[k]) sink.append('\'');
      }
      sink.append('\n');
    }
  }

  // Whether a record the first pass let through is written: each byte of
  // it that a text cannot hold is replaced, else its row was dropped.
  bool held(const std::vector<csv_field>& fields) const {
    for (const csv_field& f : fields) {
      if ((f.flags & csv_field::unheld) == 0) continue;
      for (const char c : f.text) {
        if (unheld(c) && options_.replace[static_cast<unsigned char>(c)] == 0) return false;
      }
    }
    return true;
  }

  const import_options& options_;
  std::ostream& err_;
  std::vector<csv_table> tables_;
};

}  // namespace

int import_csv(const import_options& options, std::ostream& out, std::ostream& err) {
  importer run(options, err);
  output_file file;
  try {
    run.name_tables();
    run.survey_all();
    const char* const path = options.output == "-" ? "/dev/stdout" : options.output.c_str();
    if (const int failure = file.open(path, 0666); failure != 0) {
      throw import_failure{msg::cannot_write, options.output + ": " + std::strerror(failure)};
    }
    run.write(file.stream());
    if (const int failure = file.commit(); failure != 0) {
      throw import_failure{msg::cannot_write, options.output + ": " + std::strerror(failure)};
    }
  } catch (const import_failure& failure) {
    file.discard();
    out << failure.message << '\n' << std::flush;
    err << "natjoin-csv: " << failure.detail << '\n';
    return 1;
  }
  run.summarise();
  return 0;
}

}  // namespace natjoin
