// The names and values of natjoin-csv's import as a query file takes them,
// and how its messages show them.
#ifndef NATJOIN_CSV_IMPORT_NAMES_H_
#define NATJOIN_CSV_IMPORT_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "csv/csv_bridge.h"
#include "csv/csv_reader.h"

namespace natjoin::csv_import {

// Whether `name` is a name in a query file: one identifier on one line, no
// keyword, number or quoted text.
bool is_name(std::string_view name);

// Whether `name` names a table as the join line reads it: "result" there
// is the join so far.
inline bool is_table_name(std::string_view name) { return is_name(name) && name != "result"; }

// Each byte of unheld_bytes, in its order: how messages name it, and the
// option that replaces it, quoted to paste into a shell.
struct unheld_byte {
  const char* named;  // in a message of it: "a space"
  const char* one;    // counted: "1 space", "2 spaces"
  const char* many;
  const char* option;
};
inline constexpr unheld_byte unheld_names[] = {
    {"a space", "space", "spaces", "--replace space=_"},
    {"a comma", "comma", "commas", "--replace 'comma=;'"},
    {"a parenthesis '('", "'('", "'('s", "--replace '(=['"},
    {"a parenthesis ')'", "')'", "')'s", "--replace ')=]'"},
    {"a line break", "line feed", "line feeds", "--replace newline=_"},
    {"a carriage return", "carriage return", "carriage returns", "--replace newline=_"},
};
static_assert(std::size(unheld_names) == unheld_bytes.size());

// Where `c` stands in unheld_bytes, or npos.
inline std::size_t unheld_slot(char c) { return unheld_bytes.find(c); }
inline bool unheld(char c) { return unheld_slot(c) != std::string_view::npos; }

// `name` made a name (with `table`, a table's): what ends a word becomes
// '_', and a start that would make it a number, a text, a keyword or the
// join so far gets one before it; `instead` where that makes none.
std::string fixed_name(std::string_view name, const std::string& instead, bool table);

// Whether `text` is an int as natjoin writes one: digits, no leading
// zero, at most 2147483647; with `flags`, a field's flags (csv_field).
bool is_int_text(std::string_view text, std::uint8_t flags);
bool is_int_text(std::string_view text);

// Whether `text` is a number written with a decimal comma: "-1,5".
bool is_decimal_comma(std::string_view text);

// "3 rows", "1 row".
std::string counted(std::uint64_t n, const char* one, const char* many);

// "PATH:LINE:COL".
std::string place(const std::string& path, std::size_t line, std::size_t column);

}  // namespace natjoin::csv_import

#endif  // NATJOIN_CSV_IMPORT_NAMES_H_
