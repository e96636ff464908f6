/*
 * Tests and repairs text from a CSV file for use in a query. The scanner decides what a name is,
 * and fixed_name puts its result through that same test. The number tests compare characters and
 * convert nothing, so long digit strings cannot overflow.
 */
#include "csv/import_names.h"

#include "text/characters.h"
#include "text/scanner.h"

namespace natjoin::csv_import {

bool is_name(std::string_view name) {
  if (name.empty() || name.find_first_of("\n\r") != std::string_view::npos) return false;
  scanner scan(name);
  // The first token must be the whole text: "a b" fails here, as its token is shorter.
  if (scan.kind != tok_ident || scan.text() != name) return false;
  scan.next();
  return scan.kind == tok_end;
}

std::string fixed_name(std::string_view name, const std::string& instead, bool table) {
  if (name.empty()) return instead;
  std::string made(name);
  for (char& c : made) {
    if (unheld(c)) c = '_';
  }
  const auto good = [&](std::string_view n) { return table ? is_table_name(n) : is_name(n); };
  if (!good(made)) made = "_" + made;
  // `instead` is returned untested, so the caller must pass a usable name.
  return good(made) ? made : instead;
}

bool is_int_text(std::string_view text, std::uint8_t flags) {
  if ((flags & csv_field::non_digit) != 0 || text.empty() || text.size() > 10) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  // At ten digits each, text order is number order: "2147483648" fails on its last digit.
  return text.size() < 10 || text <= "2147483647";
}

bool is_int_text(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
         is_int_text(text, 0);
}

bool is_decimal_comma(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  // A second comma stays in the tail and fails `digits`: "1,234" passes, "1,234,567" does not.
  const std::size_t comma = text.find(',');
  const auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return comma != std::string_view::npos && digits(text.substr(0, comma)) &&
         digits(text.substr(comma + 1));
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string place(const std::string& path, std::size_t line, std::size_t column) {
  return path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

}  // namespace natjoin::csv_import
