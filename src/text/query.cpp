#include "text/query.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/error.h"
#include "text/characters.h"
#include "text/diagnose.h"
#include "text/lines.h"
#include "text/pasted.h"
#include "text/read_table.h"
#include "text/scanner.h"
#include "text/word_bytes.h"

namespace natjoin {
namespace {

// Between blocks, a line of spaces and tabs is blank (compare
// is_separator_line, which ends a block).
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Warns that the block `name` replaces an earlier one of the same name,
// whose name stands at `first`.
void warn_of_repeated_block(std::string_view name, const char* first, warnings& warned) {
  warned.add(
      warning_kind::repeated_block, name.data(),
      [&] {
        return "a second block named " + quoted(name) +
               ": it replaces the first, and the join reads this one";
      },
      [&] {
        return std::vector<note>{{first, "the first block named " + quoted(name), true}};
      });
}

// Refuses a file in UTF-16 or UTF-32, which would fail on its join line
// with a message of bytes that make no sense: its byte-order mark, or NUL
// bytes beside each of the first letters.
void refuse_utf16(std::string_view query) {
  using namespace std::string_view_literals;
  const bool marked32 = query.starts_with("\xFF\xFE\0\0"sv) || query.starts_with("\0\0\xFE\xFF"sv);
  // A letter that shows, or a line end, beside three NUL bytes.
  const auto three_nuls = [query](std::size_t letter) {
    for (std::size_t k = 0; k < 4; ++k) {
      if ((query[k] == '\0') == (k == letter)) return false;
    }
    return shows(query[letter]) || query[letter] == '\n' || query[letter] == '\r';
  };
  if (marked32 || (query.size() >= 4 && (three_nuls(0) || three_nuls(3)))) {
    throw error(msg::failed_expect, nullptr,
                "the file is UTF-32: natjoin reads UTF-8 or ASCII (iconv -f UTF-32 -t UTF-8 "
                "converts it)");
  }
  const bool marked = query.starts_with("\xFF\xFE") || query.starts_with("\xFE\xFF");
  const bool wide =
      query.size() >= 4 &&
      ((query[0] != '\0' && query[1] == '\0' && query[2] != '\0' && query[3] == '\0') ||
       (query[0] == '\0' && query[1] != '\0' && query[2] == '\0' && query[3] != '\0'));
  if (!marked && !wide) return;
  throw error(msg::failed_expect, nullptr,
              "the file is UTF-16: natjoin reads UTF-8 or ASCII (iconv -f UTF-16 -t UTF-8 "
              "converts it)");
}

// Refuses a file that is no text at all, known by its first bytes, whose
// join line would otherwise echo its bytes to the terminal.
void refuse_non_text(std::string_view query) {
  static constexpr struct {
    std::string_view magic;
    const char* what;
  } kinds[] = {
      {"PK\x03\x04", "a ZIP archive (a spreadsheet saved as .xlsx or .ods is one)"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "an Office document (.xls or .doc)"},
      {"%PDF-", "a PDF document"},
      {"{\\rtf", "an RTF document"},
      {"\x1F\x8B", "compressed with gzip (gunzip restores the text)"},
      {"BZh", "compressed with bzip2 (bunzip2 restores the text)"},
      {"\xFD"
       "7zXZ",
       "compressed with xz (unxz restores the text)"},
      {"\x28\xB5\x2F\xFD", "compressed with zstd (unzstd restores the text)"},
      {"7z\xBC\xAF\x27\x1C", "a 7-Zip archive"},
      {"SQLite format 3", "an SQLite database (sqlite3 -csv exports its tables)"},
      {"\x7F"
       "ELF",
       "a program"},
      {"\x89PNG", "a PNG image"},
      {"\xFF\xD8\xFF", "a JPEG image"},
      {"GIF8", "a GIF image"},
  };
  for (const auto& kind : kinds) {
    if (!query.starts_with(kind.magic)) continue;
    throw error(msg::failed_expect, nullptr,
                std::string("the file is ") + kind.what +
                    ", not a query: natjoin reads a text file whose first line is join(...)");
  }
}

// True for a file whose first bytes hold a NUL or a few control bytes: no
// text a person writes, and no query.
bool looks_binary(std::string_view query) {
  const std::string_view head = query.substr(0, 512);
  const auto control = std::count_if(head.begin(), head.end(), [](char c) {
    return !shows(c) && c != '\t' && c != '\r' && c != '\n';
  });
  return head.find('\0') != std::string_view::npos || control >= 4;
}

// Rethrows `e`, the failure of `line` (of `query`) as a block's header,
// with its likely cause where it has one: a comment line, or a row after
// an empty line that ended the block `last_block` before it.
void explain_header_failure(const error& e, std::string_view query, std::string_view line,
                            std::string_view last_block) {
  const char* at = e.where().at;
  if ((e.what() != msg::failed_assert && e.what() != msg::failed_expect) || at < line.data() ||
      at > line.data() + line.size()) {
    return;
  }
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return;
  const std::string_view start = line.substr(first);
  if (const std::string cause = header_cause(start, e.where().text); !cause.empty()) {
    throw error(e.what(), at, e.where().text + cause, e.notes());
  }
  // The line before, when it is empty: the block before ended there.
  const auto offset = static_cast<std::size_t>(line.data() - query.data());
  const std::size_t before = offset < 2 ? std::string_view::npos : query.rfind('\n', offset - 2);
  const std::string_view previous =
      offset < 2 ? std::string_view()
                 : query.substr(before + 1, offset - 1 - (before + 1));  // npos + 1 is 0
  const bool row_like = start.front() == '\'' || is_digit(start.front());
  if (row_like && last_block.empty() && e.where().text.starts_with("expected a table name")) {
    throw error(e.what(), e.where().at,
                e.where().text +
                    ": a block begins with its header, which names the table and its columns, as "
                    "emp(name char(8), dept int); its rows follow",
                e.notes());
  }
  if (!row_like || last_block.empty() || offset < 2 || !is_blank_line(previous) ||
      !e.where().text.starts_with("expected a table name")) {
    return;
  }
  const char* blank = previous.data();
  throw error(e.what(), e.where().at,
              e.where().text + ": the empty line above ends the block " + quoted(last_block) +
                  ", so this line is read as a new block's header; remove the empty line to "
                  "keep the row in " +
                  quoted(last_block),
              {{blank, "the block " + quoted(last_block) + " ends at this empty line", true}});
}

join_line parse_join_line_as_written(std::string_view line, warnings& warned,
                                     bool rest_is_the_file) {
  scanner scan(line);
  scan.expect(tok_join, "'join' at the start of the query");
  scan.expect(tok_lparen, "'(' after 'join'");
  join_line parsed;
  do {
    scan.assert_kind(tok_ident, "a table name");
    parsed.names.emplace_back(scan.text());
    parsed.places.push_back(scan.where());
    scan.next();
  } while (scan.accept(tok_comma));
  if (scan.kind != tok_rparen) scan.fail(msg::failed_expect, "',' or ')' after a table name");
  scan.next();
  // In a file of carriage returns the rest is the file, which its own
  // warning explains.
  if (scan.kind != tok_end && !rest_is_the_file) {
    warned.add(warning_kind::words_after, scan.where(), [&] {
      std::string text = scan.describe() + " after the join line's ')' is not read";
      if (scan.rest().empty() && scan.text() == std::string_view("\0", 1)) {
        text +=
            ": a NUL byte ends the line, as in a file with one after every line (tr -d "
            "'\\000' removes them)";
      }
      return text;
    });
  }
  return parsed;
}

}  // namespace

join_line parse_join_line(std::string_view line, warnings& warned, bool rest_is_the_file) {
  try {
    return parse_join_line_as_written(line, warned, rest_is_the_file);
  } catch (const error& e) {
    if (const std::string cause = join_line_cause(line, e.where().at, e.where().text);
        !cause.empty()) {
      throw error(e.what(), e.where().at, e.where().text + cause, e.notes());
    }
    throw;
  }
}

join_line load_query(std::string_view query, tables& registry, warnings& warned,
                     std::size_t threads) {
  refuse_utf16(query);
  refuse_non_text(query);
  if (query.starts_with(byte_order_mark)) query.remove_prefix(byte_order_mark.size());
  bool one_line = false;
  if (query.find('\n') == std::string_view::npos) {
    const std::size_t cr = query.find('\r');
    if (cr != std::string_view::npos) {
      one_line = true;
      warned.add(warning_kind::line_ends, query.data() + cr, [] {
        return std::string(
            "the file's lines end in carriage returns alone (\\r, no line feed): it reads as "
            "one line, the join line, and no block is read");
      });
    }
  }
  line_reader lines(query);
  std::string_view line = query.substr(0, 0);
  lines.read(line);
  join_line parsed;
  try {
    parsed = parse_join_line(line, warned, one_line);
  } catch (const error& e) {
    // A binary file fails on its join line: said so, its bytes unechoed.
    if (looks_binary(query)) {
      throw error(e.what(), nullptr,
                  "the file is binary, not a query: natjoin reads a text file whose first line "
                  "is join(...)");
    }
    if (e.where().at == line.data() &&
        e.where().text.starts_with("expected 'join' at the start of the query")) {
      if (std::optional<explained> pasted = pasted_first_line(query)) {
        throw error(e.what(), pasted->at, std::move(pasted->text), std::move(pasted->notes));
      }
    }
    throw;
  }
  parsed.blocks_unread = one_line;
  // Every block is read and checked, but only those the join line names are
  // kept: a file of a million blocks, two of them joined, holds two tables.
  std::vector<std::string_view> named(parsed.names.begin(), parsed.names.end());
  std::sort(named.begin(), named.end());
  // The first block of each name the join line names: a second replaces
  // it, which is worth a word.
  std::unordered_map<std::string_view, const char*> first_of;
  std::string_view last_block;  // the name of the block before, if any
  while (lines.read(line)) {
    if (is_blank_line(line)) continue;
    std::string_view name;
    try {
      name = read_table(lines, line, registry, warned, threads);
    } catch (const error& e) {
      explain_header_failure(e, query, line, last_block);
      throw;
    }
    last_block = name;
    if (parsed.blocks.size() < join_line::blocks_kept) parsed.blocks.push_back(name);
    if (name == "result") parsed.result_block = name.data();
    if (!std::binary_search(named.begin(), named.end(), name)) {
      registry.erase(registry.find(name));
      continue;
    }
    const auto [first, added] = first_of.emplace(name, name.data());
    if (!added) warn_of_repeated_block(name, first->second, warned);
  }
  return parsed;
}

}  // namespace natjoin
