// natjoin-csv: CSV files made a query file, and an output file's result
// made CSV (csv_bridge.h). Options are read by getopt_long, as other tools
// read theirs: "--" ends them, a long option takes its value after "=" or
// as the next word, -o its file joined or apart.
#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "driver/run.h"
#include "sys/threads.h"
#include "text/characters.h"

namespace {

// Stands alone after a usage error and heads the text of --help. It ends in a line break because
// usage_error puts its "Try" line straight after it.
constexpr char import_usage[] = "usage: natjoin-csv import [OPTION]... CSV_FILE...\n";
constexpr char export_usage[] = "usage: natjoin-csv export [-o CSV_FILE] OUTPUT_FILE\n";

// The raw string opens with a line break, so a blank line parts it from the usage put before it;
// export_help and status_help join on the same way.
constexpr char import_help[] = R"(
Writes a query file: the join line naming the tables in the order given,
then one block per CSV file, named after the file, its columns after the
CSV header. A column is int when every value is an int as natjoin writes
one, in every file that has the column; else char(N). A CSV_FILE of - is
standard input; a pipe is read once, into a temporary file.

  -o, --output=FILE     write the query file there, complete or not at all
                        (default: standard output)
  --delimiter=C         fields separated by C (tab, ';', '|', ...); without
                        it a comma, or the one other separator a header
                        without a comma holds
  --encoding=NAME       the file's encoding, any iconv knows (WINDOWS-1252,
                        ISO-8859-1, UTF-16LE, ...); without it UTF-8, or
                        what a byte-order mark says
  --skip-lines=N        pass N lines above the header
  --no-header           the first record is a row; columns are c1, c2, ...
  --name=NAME           the table name of the CSV_FILE that follows
A record or value a query file cannot hold stops the import, which names
the option that would take it:
  --replace=FROM=TO     replace FROM in texts by the character TO; FROM is
                        space, comma, (, ) or newline (line feeds and
                        carriage returns)
  --missing=VALUE       fill the fields a record of too few lacks
  --drop-bad-rows       drop records of too few or too many fields, or
                        with a value that cannot be held
  --fix-names           make file and header names valid, numbering repeats
Standard error lists what was changed: names made, counts of the values
replaced and of the rows dropped or filled.
)";

constexpr char export_help[] = R"(
Writes the result of a natjoin output file as CSV, with a header line; an
OUTPUT_FILE of - is standard input.

  -o, --output=FILE     write the CSV there, complete or not at all
                        (default: standard output)
)";

constexpr char status_help[] = R"(
Exit status: 0 on success; 1 on an error, with one line on standard output
and where and why on standard error; 2 on a usage error.
)";

// A usage error: what was wrong and the usage, on standard error.
int usage_error(const char* usage, const char* verb, const std::string& what) {
  // `verb` brings its own trailing space ("import "), or is empty when no verb was recognised, so
  // the last line reads 'natjoin-csv import --help' or 'natjoin-csv --help'.
  std::cerr << "natjoin-csv: error: " << what << '\n'
            << usage << "Try 'natjoin-csv " << verb << "--help'.\n"
            << std::flush;
  return 2;
}

// Flushes before it tests the stream, so that a failed write (a full disk, say) is seen here and
// becomes exit status 1 instead of being lost at exit.
int show(const std::string& text) {
  std::cout << text << std::flush;
  return std::cout ? 0 : 1;
}

// FROM of --replace: the bytes it names.
std::string replaced_bytes(std::string_view from) {
  if (from == "space") return " ";
  if (from == "comma" || from == ",") return ",";
  if (from == "(" || from == ")") return std::string(from);
  if (from == "newline") return "\n\r";
  // The empty string marks a FROM that is not known; import_main turns it into a usage error.
  return {};
}

// Whether `text` is one UTF-8 character that a text of a query file can
// hold.
bool one_held_character(std::string_view text) {
  if (text.empty()) return false;
  const natjoin::utf8_char c = natjoin::first_char(text);
  // The length test is what makes it one character: "é" has 2 bytes and length 2 and passes, "ab"
  // has length 1 against 2 bytes and fails. Looking at the first byte is then enough, as an ASCII
  // character has no other.
  return c.valid && c.length == text.size() && natjoin::shows(text[0]) &&
         natjoin::unheld_bytes.find(text[0]) == std::string_view::npos;
}

// Whether a value that natjoin-csv writes into texts as it is can be held
// there.
bool held_value(std::string_view text) {
  return text.find_first_of(natjoin::unheld_bytes) == std::string_view::npos &&
         natjoin::first_non_utf8(text) == std::string_view::npos;
}

// The option getopt_long just read, at argv[optind_after - 1], as a
// message names it: "--name" for "--name=x", "-o".
std::string option_named(char** argv, int optind_after) {
  std::string_view word = argv[optind_after - 1];
  // Cuts at the first "=", so "--colour=red" is named "--colour"; a word without one is named
  // whole.
  if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
    word = word.substr(0, equals);
  }
  return std::string(word);
}

// The usage error of what getopt_long returned as `c`, ':' for an option
// without its value or '?' for an unknown one.
int option_error(int c, const char* usage, const char* verb, char** argv) {
  const std::string option = option_named(argv, optind);
  return usage_error(usage, verb,
                     c == ':' ? option + " lacks its value" : "unknown option '" + option + "'");
}

// Checks each value as its option is read, so that the first bad one ends the run with status 2
// before import_csv is called. What concerns the command line as a whole (a name left over, no
// file, standard input named twice) can be checked only after the last word.
int import_main(int argc, char** argv) {
  natjoin::import_options options;
  options.threads = natjoin::usable_cores();
  // Codes for the long options that have no letter. They start above any char value, so none can
  // be mistaken for 'o', 'h', ':' or '?', or for the 1 that marks a plain word.
  enum : int {
    delimiter = 256,
    encoding,
    skip_lines,
    no_header,
    name,
    replace,
    missing,
    drop_bad_rows,
    fix_names,
  };
  static const option longs[] = {
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {"delimiter", required_argument, nullptr, delimiter},
      {"encoding", required_argument, nullptr, encoding},
      {"skip-lines", required_argument, nullptr, skip_lines},
      {"no-header", no_argument, nullptr, no_header},
      {"name", required_argument, nullptr, name},
      {"replace", required_argument, nullptr, replace},
      {"missing", required_argument, nullptr, missing},
      {"drop-bad-rows", no_argument, nullptr, drop_bad_rows},
      {"fix-names", no_argument, nullptr, fix_names},
      {nullptr, 0, nullptr, 0},
  };
  std::string pending_name;  // --name's, for the next file
  // Keeps options.names as long as options.files, entry for entry: "--name=a x.csv y.csv" gives
  // the files x.csv and y.csv and the names "a" and "".
  const auto add_file = [&](const char* path) {
    options.files.emplace_back(path);
    options.names.resize(options.files.size());
    options.names.back() = std::move(pending_name);
    // A moved-from string has no promised content. Left as it is, the name could pass to the next
    // file as well, or trip the check for an unused --name below.
    pending_name.clear();
  };
  // Silences getopt_long's own messages, so that option_error alone words them.
  opterr = 0;
  optind = 1;
  // "-": files come back in their place among the options, so that --name
  // names the file after it.
  for (int c; (c = getopt_long(argc, argv, "-:o:h", longs, nullptr)) != -1;) {
    // optarg is null for an option that takes no value, and a string_view must not be built from a
    // null pointer.
    const std::string_view value = optarg != nullptr ? optarg : "";
    switch (c) {
      // getopt_long returns 1 for a word that is no option, with the word in optarg. Words after
      // "--" do not come this way; they are added after the loop.
      case 1:
        add_file(optarg);
        break;
      case 'o':
        options.output = value;
        break;
      case 'h':
        return show(std::string(import_usage) + import_help + status_help);
      case delimiter:
        // "\\t" is the two characters backslash and t, as a quoted \t arrives from a shell. A real
        // tab is a single byte and is taken by the next branch, which refuses a character of
        // several bytes in UTF-8.
        if (value == "tab" || value == "\\t") {
          options.delimiter = '\t';
        } else if (value.size() == 1 && value[0] != '"' && value[0] != '\n' && value[0] != '\r') {
          options.delimiter = value[0];
        } else {
          return usage_error(import_usage, "import ",
                             "--delimiter takes one character other than a quote or a line "
                             "break, or tab");
        }
        break;
      case encoding:
        options.encoding = value;
        break;
      case skip_lines: {
        std::size_t n = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars stops at the first character that is no digit and would read "3x" as 3;
        // comparing `end` refuses that. A minus sign or a number too large for size_t comes back
        // as an error.
        if (error != std::errc{} || end != value.data() + value.size() || value.empty()) {
          return usage_error(import_usage, "import ", "--skip-lines takes a count of lines");
        }
        options.skip_lines = n;
        break;
      }
      case no_header:
        options.no_header = true;
        break;
      case name:
        pending_name = value;
        break;
      case replace: {
        // Splits at the first "=", so TO may be that character itself: "space==" gives FROM
        // "space" and TO "=". Without any "=" both parts stay empty and fail the check below.
        const std::size_t equals = value.find('=');
        const std::string from = equals == std::string_view::npos
                                     ? std::string()
                                     : replaced_bytes(value.substr(0, equals));
        const std::string_view to =
            equals == std::string_view::npos ? "" : value.substr(equals + 1);
        if (from.empty() || !one_held_character(to)) {
          return usage_error(import_usage, "import ",
                             "--replace takes FROM=TO: FROM one of space, comma, (, ) and "
                             "newline, TO one character a text can hold");
        }
        // options.replace has one slot per byte of unheld_bytes, in the same order, so every byte
        // replaced_bytes returns must be in unheld_bytes: find would otherwise give npos as the
        // index. "newline" fills two slots, and a repeated FROM overwrites the earlier TO.
        for (const char b : from) {
          options.replace[natjoin::unheld_bytes.find(b)] = std::string(to);
        }
        break;
      }
      case missing:
        if (!held_value(value)) {
          return usage_error(import_usage, "import ",
                             "--missing takes a value a text can hold: no space, comma, "
                             "parenthesis or line break, in UTF-8");
        }
        options.missing = std::string(value);
        break;
      case drop_bad_rows:
        options.drop_bad_rows = true;
        break;
      case fix_names:
        options.fix_names = true;
        break;
      // Only ':' and '?' get here, as every code in the table has its case above.
      default:
        return option_error(c, import_usage, "import ", argv);
    }
  }
  // What is left are the words after "--". A --name given just before it goes to the first of
  // them, so the check for an unused name has to come after this loop.
  for (int k = optind; k < argc; ++k) add_file(argv[k]);
  if (!pending_name.empty()) {
    return usage_error(import_usage, "import ", "--name names no CSV_FILE after it");
  }
  if (options.files.empty()) return usage_error(import_usage, "import ", "missing CSV_FILE");
  if (std::count(options.files.begin(), options.files.end(), "-") > 1) {
    return usage_error(import_usage, "import ", "standard input (-) is read once: name it once");
  }
  // Descriptor 2, as the messages go to standard error; standard output may be carrying the query
  // file.
  options.colour = natjoin::wants_colour(2);
  return natjoin::import_csv(options, std::cout, std::cerr);
}

// Without the leading "-" in its option string, getopt_long by default moves plain words behind
// the options, so "OUTPUT_FILE -o x.csv" works too and the inputs are collected from optind on.
// Their order among the options carries no meaning here, unlike in import_main.
int export_main(int argc, char** argv) {
  static const option longs[] = {
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  // Stands for standard output until -o names a file.
  std::string output = "-";
  std::vector<std::string> inputs;
  opterr = 0;
  optind = 1;
  for (int c; (c = getopt_long(argc, argv, ":o:h", longs, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        output = optarg;
        break;
      case 'h':
        return show(std::string(export_usage) + export_help + status_help);
      default:
        return option_error(c, export_usage, "export ", argv);
    }
  }
  for (int k = optind; k < argc; ++k) inputs.emplace_back(argv[k]);
  if (inputs.empty()) return usage_error(export_usage, "export ", "missing OUTPUT_FILE");
  if (inputs.size() > 1)
    return usage_error(export_usage, "export ", "export takes one OUTPUT_FILE");
  return natjoin::export_csv(inputs[0], output, std::cout, std::cerr, natjoin::wants_colour(2));
}

}  // namespace

int main(int argc, char** argv) {
  natjoin::keep_threads_small();
  // Empty when no word was given; an empty word is treated alike and ends in the "missing import
  // or export" error.
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "-h" || verb == "--help") {
    return show(std::string(import_usage) + export_usage +
                "       natjoin-csv -h | --help | --version\n" + import_help + export_help +
                status_help);
  }
  // The literals are joined at compile time, so NATJOIN_VERSION has to be defined as a string
  // literal.
  if (verb == "--version") return show("natjoin-csv " NATJOIN_VERSION "\n");
  // Each verb reads its own options, from the word after it.
  if (verb == "import") return import_main(argc - 1, argv + 1);
  // Shifted by one, the verb takes the place of the program's name in argv[0], which getopt_long
  // passes over as it starts at index 1.
  if (verb == "export") return export_main(argc - 1, argv + 1);
  const char* usage =
      "usage: natjoin-csv import [OPTION]... CSV_FILE...\n"
      "       natjoin-csv export [-o CSV_FILE] OUTPUT_FILE\n";
  if (verb.empty()) return usage_error(usage, "", "missing import or export");
  return usage_error(usage, "", "unknown verb '" + std::string(verb) + "': import or export");
}
