#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "csv/csv_reader.h"
#include "output/output_file.h"
#include "output/paths.h"
#include "output/text_sink.h"
#include "sys/error.h"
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
    if (std::fseek(file_, 0, SEEK_SET) != 0) {
      throw import_failure{csv_msg::cannot_read, path_ + ": " + std::strerror(errno)};
    }
    return std::make_unique<csv_reader>(file_);
  }
  void check(const csv_reader& reader) const {
    if (reader.failed()) {
      throw import_failure{csv_msg::cannot_read, path_ + ": " + std::strerror(errno)};
    }
  }

 private:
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

  void write(std::ostream& stream) {
    text_sink sink(stream);
    sink.append("join(");
    for (std::size_t k = 0; k < tables_.size(); ++k) {
      if (k > 0) sink.append(", ");
      sink.append(tables_[k].name);
    }
    sink.append(")\n");
    for (csv_table& t : tables_) {
      csv_file file(t.path);
      write_block(file, t, sink);
    }
    sink.flush();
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
  // first value that cannot be held, unless its row is dropped.
  void survey(csv_file& file, csv_table& t) const {
    const auto reader = file.read();
    std::vector<csv_field> fields;
    bool header = !options_.no_header;
    bool counted = false;
    while (reader->next(fields)) {
      if (!counted) {
        counted = true;
        name_columns(t, fields);
        if (header) continue;
      }
      if (fields.size() != t.columns.size()) {
        if (options_.drop_bad_rows) {
          ++t.dropped_fields;
          continue;
        }
        throw import_failure{csv_msg::cannot_hold,
                             error_at(t.path, fields.front()) + std::to_string(fields.size()) +
                                 (fields.size() == 1 ? " field" : " fields") +
                                 " where the header has " + std::to_string(t.columns.size()) +
                                 "; --drop-bad-rows drops such rows"};
      }
      bool held = true;
      for (std::size_t k = 0; k < fields.size() && held; ++k) {
        const std::string_view text = fields[k].text;
        if ((fields[k].flags & csv_field::unheld) == 0) continue;
        for (const char c : text) {
          if (!unheld(c)) continue;
          if (options_.replace[static_cast<unsigned char>(c)] != 0) {
            ++t.columns[k].replaced[unheld_slot(c)];
            continue;
          }
          if (options_.drop_bad_rows) {
            held = false;
            break;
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
      if (!held) {
        ++t.dropped_values;
        continue;
      }
      for (std::size_t k = 0; k < fields.size(); ++k) {
        column_state& c = t.columns[k];
        const std::string_view text = fields[k].text;
        c.any = true;
        c.all_ints = c.all_ints && is_int_field(fields[k]);
        c.longest = std::max(c.longest, text.size());
      }
    }
    file.check(*reader);
    if (!counted) {
      throw import_failure{csv_msg::bad_name,
                           t.path +
                               ":1:1: error: the file is empty: a table needs a column, named "
                               "by a header"};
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

  // The second pass: the block, its rows as the first pass let them be.
  void write_block(csv_file& file, csv_table& t, text_sink& sink) const {
    sink.append("\n");
    sink.append(t.name);
    sink.append("(");
    for (std::size_t k = 0; k < t.columns.size(); ++k) {
      const column_state& c = t.columns[k];
      if (k > 0) sink.append(", ");
      sink.append(c.name);
      if (c.all_ints && c.any) {
        sink.append(" int");
      } else {
        sink.append(" char(" + std::to_string(c.longest) + ")");
      }
    }
    sink.append(")\n");
    std::vector<bool> texts;
    for (const column_state& c : t.columns) texts.push_back(!(c.all_ints && c.any));
    const auto reader = file.read();
    std::vector<csv_field> fields;
    bool header = !options_.no_header;
    while (reader->next(fields)) {
      if (header) {
        header = false;
        continue;
      }
      if (fields.size() != t.columns.size()) continue;  // dropped in the first pass
      // The first pass let no such byte through but those it replaces or
      // whose rows it drops.
      std::uint8_t seen = 0;
      for (const csv_field& f : fields) seen |= f.flags;
      if ((seen & csv_field::unheld) != 0 && !held(fields)) continue;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) sink.append(std::string_view(", "));
        const csv_field& f = fields[k];
        if ((f.flags & csv_field::unheld) == 0) {
          if (texts[k]) {
            sink.append_quoted(f.text);
          } else {
            sink.append(f.text);
          }
          continue;
        }
        if (texts[k]) sink.append('\'');
        for (const char b : f.text) {
          sink.append(unheld(b) ? options_.replace[static_cast<unsigned char>(b)] : b);
        }
        if (texts[k]) sink.append('\'');
      }
      sink.append('\n');
    }
    file.check(*reader);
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
