// natjoin-csv: CSV files made a query file, and an output file's result
// made CSV (csv_bridge.h).
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_bridge.h"
#include "csv/csv_reader.h"
#include "sys/threads.h"

namespace {

constexpr char usage[] =
    "usage: natjoin-csv import [-o QUERY_FILE] [OPTION]... CSV_FILE...\n"
    "       natjoin-csv export OUTPUT_FILE [-o CSV_FILE]";

constexpr char help[] = R"(

import writes a query file: the join line naming the tables in the order
given, then one block per CSV file, named after the file, its columns after
the CSV header; a column is int when every value is an int as natjoin writes
one, else char(N). A value a query file cannot hold stops the import, which
names the option that would take it:
  --replace FROM=TO   replace FROM in texts by the character TO; FROM is
                      space, comma, (, ) or newline (line feeds and carriage
                      returns)
  --drop-bad-rows     drop rows of too few or too many fields, or with a
                      value that cannot be held
  --fix-names         make file and header names valid names, numbering
                      repeats
  --no-header         the first record is a row; columns are c1, c2, ...
export writes the result of a natjoin output file as CSV, with a header.

-o FILE writes there, complete or not at all; without it, or with -, to
standard output. An input of - is standard input (export only).

Exit status: 0 on success; 1 on an error, with one line on standard output
and where and why on standard error.

  -h, --help   show this text
  --version    show the version)";

int usage_error(const char* what) {
  std::cout << usage << '\n' << std::flush;
  std::cerr << "natjoin-csv: error: " << what << '\n';
  return 1;
}

// FROM of --replace: the bytes it names.
std::string replaced_bytes(std::string_view from) {
  if (from == "space") return " ";
  if (from == "comma" || from == ",") return ",";
  if (from == "(" || from == ")") return std::string(from);
  if (from == "newline") return "\n\r";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << usage << help << '\n' << std::flush;
    return std::cout ? 0 : 1;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "natjoin-csv " NATJOIN_VERSION "\n" << std::flush;
    return std::cout ? 0 : 1;
  }
  if (args.empty()) return usage_error("missing import or export");
  if (args[0] == "import") {
    natjoin::import_options options;
    options.threads = natjoin::usable_cores();
    for (std::size_t k = 1; k < args.size(); ++k) {
      const std::string_view a = args[k];
      if (a == "-o" || a == "--replace") {
        if (k + 1 == args.size()) return usage_error("an option lacks its value");
        const std::string_view value = args[++k];
        if (a == "-o") {
          options.output = std::string(value);
          continue;
        }
        const std::size_t equals = value.rfind('=');
        const std::string from = equals == std::string_view::npos
                                     ? std::string()
                                     : replaced_bytes(value.substr(0, equals));
        const std::string_view to =
            equals == std::string_view::npos ? "" : value.substr(equals + 1);
        if (from.empty() || to.size() != 1 ||
            natjoin::unheld_bytes.find(to[0]) != std::string_view::npos) {
          return usage_error(
              "--replace takes FROM=TO: FROM one of space, comma, (, ) and newline, TO one "
              "character a text can hold");
        }
        for (const char c : from) options.replace[static_cast<unsigned char>(c)] = to[0];
      } else if (a == "--drop-bad-rows") {
        options.drop_bad_rows = true;
      } else if (a == "--fix-names") {
        options.fix_names = true;
      } else if (a == "--no-header") {
        options.no_header = true;
      } else if (a.size() > 1 && a[0] == '-') {
        return usage_error(("unknown option " + std::string(a)).c_str());
      } else {
        options.files.emplace_back(a);
      }
    }
    if (options.files.empty()) return usage_error("missing CSV_FILE");
    return natjoin::import_csv(options, std::cout, std::cerr);
  }
  if (args[0] == "export") {
    std::string input;
    std::string output = "-";
    for (std::size_t k = 1; k < args.size(); ++k) {
      if (args[k] == "-o") {
        if (k + 1 == args.size()) return usage_error("-o lacks its file");
        output = std::string(args[++k]);
      } else if (input.empty()) {
        input = std::string(args[k]);
      } else {
        return usage_error("export takes one OUTPUT_FILE");
      }
    }
    if (input.empty()) return usage_error("missing OUTPUT_FILE");
    return natjoin::export_csv(input, output, std::cout, std::cerr);
  }
  return usage_error(("unknown verb " + std::string(args[0]) + ": import or export").c_str());
}
