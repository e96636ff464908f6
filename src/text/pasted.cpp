/*
 * Matches a line or word that natjoin could not read against marks that copying leaves behind, and
 * words the cause and the cure. load_query calls pasted_first_line once the join line has failed,
 * and rethrows its own error when that returns nothing. The other three entry points take a row's
 * first word, a header line and a value, and return an empty string when no cause is known. Tests
 * run in a fixed order and the first match wins, so narrow tests stand before broad ones. Places
 * are pointers into the caller's text, which must outlive the explanation.
 */
#include "text/pasted.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "text/characters.h"
#include "text/lines.h"
#include "text/word_bytes.h"

namespace natjoin {
namespace {

// Drops leading spaces and tabs. A blank line gives npos, which min cuts to the line's size, so
// the result is empty but its data() still points at the line's end and can serve as a place.
std::string_view without_indent(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  return line;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `text` holds `word`, in any case.
bool holds_any_case(std::string_view text, std::string_view word) {
  // Only the bytes of `text` are lowered, so `word` must be given in lower case: "<HTML" in the
  // file matches "<html", but a `word` of "<HTML" would match nothing.
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// Whether a line, from its first byte that is no space, starts as a join
// line does.
bool starts_as_join_line(std::string_view line) {
  const std::string_view start = without_indent(line);
  return start.starts_with("join(") || start.starts_with("join (");
}

// The number (from 1) and the text of the first line after the first of
// `query` for which `wanted(line)` holds; 0 and an empty view for none.
template <class Wanted>
std::pair<std::size_t, std::string_view> later_line(std::string_view query, Wanted wanted) {
  line_reader lines(query);
  std::string_view line;
  lines.read(line);
  for (std::size_t number = 2; lines.read(line); ++number) {
    if (wanted(line)) return {number, line};
  }
  return {0, {}};
}

// A fence of Markdown: three backquotes or tildes.
std::string_view fence_of(std::string_view word) {
  // Returns just the three marks, without a language name or further marks after them, so that a
  // closing fence can be found by the same prefix.
  if (word.starts_with("```")) return "```";
  if (word.starts_with("~~~")) return "~~~";
  return {};
}

// A few words that a chat window or a document writes above code: its
// language, "Copy code", "Query:".
bool is_label(std::string_view line) {
  // The 40 is in bytes. A join line or a row of texts fails on its parenthesis, comma or quote:
  // "Copy code" is a label, "join(emp, dept)" is not.
  if (line.empty() || line.size() > 40 || !is_letter(line.front())) return false;
  return line.find_first_of("(),'") == std::string_view::npos;
}

// Whether `text` begins as JSON does: an object's '{' before a name in
// double quotes, or an array's '[' before a value of JSON.
bool looks_like_json(std::string_view text) {
  if (!text.starts_with('{') && !text.starts_with('[')) return false;
  const std::size_t next = text.find_first_not_of(" \t\r\n", 1);
  // A lone brace or bracket with nothing but white space after it counts as JSON too.
  if (next == std::string_view::npos) return true;
  const char c = text[next];
  // A '[' before a letter is not JSON, which leaves "[join(emp, dept)]" to the bracket test in
  // pasted_first_line.
  return text.front() == '{'
             ? c == '"' || c == '}'
             : c == '{' || c == '[' || c == '"' || c == ']' || c == '-' || is_digit(c);
}

// Starts with its own ": ", unlike quote_marks below, which is also used as a whole message and
// gets the ": " from callers that append it.
constexpr const char* markup =
    ": markup of a web page, as its source holds it: remove it, and keep the query's text alone";

constexpr const char* quote_marks =
    "'>' before the line, as a quoted mail or a chat window writes: remove it from the start of "
    "every line";

std::string fence_text(std::string_view fence, const char* where) {
  return "a Markdown fence (" + std::string(fence) + ")" + where +
         ", as a chat window or a document marks code: the file holds the query alone; remove "
         "this line";
}

constexpr const char* reads_a_query =
    ", not a query: natjoin reads a text file whose first line names the tables to join, as "
    "join(emp, dept), and a block for each table (a header, then one row a line)";

}  // namespace

// A null place in the result means the file as a whole; otherwise it is where the first line's
// text starts. The search for a join line further down comes last, since it would also match
// fenced or labelled queries and hide the better cause.
std::optional<explained> pasted_first_line(std::string_view query) {
  if (query.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return explained{
        nullptr,
        std::string(query.empty() ? "the file is empty" : "the file holds no text") + reads_a_query,
        {}};
  }
  std::string_view first;
  line_reader(query).read(first);
  const std::string_view start = without_indent(first);
  // Bounds the search for HTML tags to the first 1024 bytes, however large the file; substr cuts
  // the count for a shorter one.
  const std::string_view head = query.substr(0, 1024);
  if (start.starts_with('<')) {
    const bool page = holds_any_case(head, "<html") || holds_any_case(head, "<!doctype html");
    return explained{nullptr,
                     std::string(page ? "the file is a web page (HTML)" : "the file is markup") +
                         reads_a_query + "; copy the query's text into a file of its own",
                     {}};
  }
  // Looks at the query from `start` on, not at the first line alone, because a '{' often has its
  // first name on the next line.
  if (looks_like_json(query.substr(static_cast<std::size_t>(start.data() - query.data())))) {
    return explained{nullptr, std::string("the file is JSON") + reads_a_query, {}};
  }
  if (const std::string_view fence = fence_of(start); !fence.empty()) {
    explained e{start.data(), fence_text(fence, " before the join line"), {}};
    // The closing line need only begin with the same three marks after its indent. A fence left
    // open still gets explained, without the note.
    const auto closing = later_line(
        query, [fence](std::string_view line) { return without_indent(line).starts_with(fence); });
    if (closing.first > 0) {
      e.text += " and the fence that closes it";
      e.notes.push_back({without_indent(closing.second).data(), "the fence that closes it", true});
    }
    return e;
  }
  // Three backquotes were taken as a fence above, so this sees one backquote directly before the
  // join line, spaces allowed between.
  if (start.starts_with('`') && without_indent(start.substr(1)).starts_with("join")) {
    return explained{
        start.data(), "backquotes around the join line, as Markdown marks code: remove them", {}};
  }
  // A '[' followed by a double quote never gets here, as it was taken for JSON above.
  if ((start.starts_with('[') || start.starts_with('"') || start.starts_with('\'')) &&
      start.substr(1).starts_with("join")) {
    return explained{start.data(),
                     quoted(start.substr(0, 1)) +
                         " before the join line: the line is join(...) alone; remove it and what "
                         "closes it",
                     {}};
  }
  if (start.starts_with('>')) return explained{start.data(), quote_marks, {}};
  {
    // Takes a run of digits, at most one separator, then spaces: for "12: join(a, b)" two digits
    // are counted, ':' is dropped and "join(a, b)" is left. Requiring a digit keeps a line that
    // simply begins with "join" out of this case.
    std::size_t digits = 0;
    while (digits < start.size() && is_digit(start[digits])) ++digits;
    std::string_view after = start.substr(digits);
    if (digits > 0 && !after.empty() &&
        (after.front() == '.' || after.front() == ':' || after.front() == ')' ||
         after.front() == '|')) {
      after.remove_prefix(1);
    }
    if (digits > 0 && without_indent(after).starts_with("join")) {
      return explained{start.data(),
                       "a line number before the join line, as a copy from an editor or a "
                       "listing holds: remove the numbers from the start of every line",
                       {}};
    }
  }
  for (const std::string_view bullet : {"- ", "* ", "+ ", "\xE2\x80\xA2 "}) {
    // The bullets include their space, and size() counts bytes, so the three-byte UTF-8 bullet is
    // skipped whole.
    if (start.starts_with(bullet) &&
        without_indent(start.substr(bullet.size())).starts_with("join")) {
      return explained{start.data(),
                       "a list bullet before the join line, as a document writes a list: "
                       "remove it from the start of every line",
                       {}};
    }
  }
  const auto not_blank = [](std::string_view line) { return !without_indent(line).empty(); };
  // Only the first later line that isn't blank is tried: "Query:", an empty line, then "join(a,
  // b)" matches. With no such line the view is empty and the test fails.
  if (is_label(start) && starts_as_join_line(later_line(query, not_blank).second)) {
    return explained{start.data(),
                     "a label above the join line (" + quoted(start) +
                         "), as a chat window writes over code: the join line is the first line "
                         "of the file; remove this one",
                     {}};
  }
  if (const auto [number, line] = later_line(query, starts_as_join_line); number > 0) {
    return explained{start.data(),
                     "the join line comes first: line " + std::to_string(number) +
                         " names the tables to join; move it to the top of the file",
                     {{without_indent(line).data(), "the join line", true}}};
  }
  return std::nullopt;
}

std::string pasted_row_start(std::string_view word, std::string_view rest) {
  // A bullet or '>' counts only with something after it, and dots for omitted rows only with
  // nothing after them.
  const bool more = !without_indent(rest).empty();
  for (const std::string_view bullet : {"-", "*", "+", "\xE2\x80\xA2", "\xC2\xB7"}) {
    // The whole word must equal the bullet, so a value such as -5 is not taken for one.
    if (word == bullet && more) {
      return ": a list bullet before the row, as a document or a chat window writes a list: a row "
             "is its values alone; remove the bullets";
    }
  }
  if (const std::string_view fence = fence_of(word); !fence.empty()) {
    return ": " + fence_text(fence, "");
  }
  if (word == ">" && more) return std::string(": ") + quote_marks;
  // A tag with a space in it, as <td class="x">, has its '>' in `rest`, so both are searched.
  if (word.starts_with('<') &&
      (word.find('>') != std::string_view::npos || rest.find('>') != std::string_view::npos)) {
    return markup;
  }
  if (word.starts_with('|')) {
    return ": a row as Markdown writes a table, '|' between its cells: a row is its values "
           "alone, separated by commas, as 'ann', 10";
  }
  // Must come before the '[' test below, which would take "[...]" for a row in brackets.
  if ((word == "..." || word == "\xE2\x80\xA6" || word == "[...]") && !more) {
    return ": '...' stands for rows left out, as an example shortens a table: natjoin reads only "
           "the rows written; write them out or remove this line";
  }
  if (word.starts_with('[')) {
    return ": a row is its values alone, without brackets, as 'ann', 10";
  }
  if (word.starts_with('{')) {
    return ": a row is its values alone, not an object of JSON: the values in the order of the "
           "header, texts in single quotes, as 'ann', 10";
  }
  return {};
}

std::string pasted_header(std::string_view line) {
  const std::string_view start = without_indent(line);
  if (const std::string_view fence = fence_of(start); !fence.empty()) {
    return ": " + fence_text(fence, "");
  }
  if (start.starts_with('>')) return std::string(": ") + quote_marks;
  if (start.starts_with('|')) {
    return ": a table as Markdown writes it, '|' between its cells: a block is a header, as "
           "emp(name char(8), dept int), then one row of values a line, separated by commas";
  }
  // Unlike the tests above, this needs a '>' on the same line before it speaks of markup.
  if (start.starts_with('<') && start.find('>') != std::string_view::npos) return markup;
  return {};
}

// `at` is set only when a text is returned; on an empty result it keeps the caller's value.
std::string pasted_in_value(std::string_view word, std::size_t& at) {
  // An entity of HTML: '&', a name or a number, ';'.
  for (std::size_t amp = word.find('&'); amp != std::string_view::npos;
       amp = word.find('&', amp + 1)) {
    const std::size_t semi = word.find(';', amp + 1);
    // Skips an '&' with no ';' near enough: the bounds admit entities of 4 to 9 bytes, "&lt;"
    // being the shortest known.
    if (semi == std::string_view::npos || semi - amp < 3 || semi - amp > 8) continue;
    const std::string_view entity = word.substr(amp, semi + 1 - amp);
    static constexpr std::array<std::pair<std::string_view, const char*>, 10> known = {{
        {"&#39;", "'"},
        {"&#x27;", "'"},
        {"&apos;", "'"},
        {"&quot;", "\""},
        {"&#34;", "\""},
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&nbsp;", "a space"},
        {"&#160;", "a space"},
    }};
    const auto found = std::find_if(known.begin(), known.end(),
                                    [entity](const auto& k) { return k.first == entity; });
    // An unknown name moves on to the next '&'. In "&a&lt;" the first try is all six bytes and
    // fails; the second finds "&lt;" and sets `at` to 2.
    if (found == known.end()) continue;
    at = amp;
    std::string text = "an HTML entity (" + std::string(entity) + ") that stands for " +
                       found->second + ", as a web page's source writes it: ";
    // The three spellings of a single quote get advice of their own, since that character delimits
    // texts.
    text += entity == "&#39;" || entity == "&#x27;" || entity == "&apos;"
                ? "texts are written in plain single quotes, as 'ann'"
                : "type the character itself";
    return text;
  }
  // A quote of Windows-1252, which UTF-8 reads as no character.
  if (const std::size_t odd = first_non_utf8(word); odd != std::string_view::npos) {
    // Without the cast a signed char would be negative here and never fall in the range.
    const auto byte = static_cast<unsigned char>(word[odd]);
    if (byte >= 0x91 && byte <= 0x94) {
      at = odd;
      return "a typographic quote of Windows-1252 (" + shown_byte(word[odd]) +
             "): texts are written in plain single quotes, and the file is not UTF-8 (iconv -f "
             "WINDOWS-1252 -t UTF-8 converts it)";
    }
  }
  return {};
}

}  // namespace natjoin
