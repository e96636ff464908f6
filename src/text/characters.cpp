/*
 * Decodes UTF-8 one character at a time, picks out characters easily mistaken for plain ASCII
 * ones, and writes text so that such characters and bad bytes can be seen. first_char does the
 * decoding that the rest builds on; slip_in then looks the decoded character up in two constant
 * tables. The functions that walk a string first ask holds_latin about the whole of it, since that
 * answer decides whether a Greek or Cyrillic letter counts as a slip. Nothing is kept between
 * calls.
 */
#include "text/characters.h"

#include <algorithm>
#include <array>

namespace natjoin {
namespace {

// Characters that are slips in whatever text they stand. The name follows "it holds" and the fix
// follows a colon in slip_remark, so both must read on from there. The last field is the byte
// plain_form puts in the character's place, 0 to drop it. The array size must match the count of
// rows: with fewer, value-initialised entries would fill the end.
constexpr std::array<slip, 40> slips = {{
    {0x00A0, "a no-break space (U+00A0)", "type a plain space", ' '},
    {0x00AD, "a soft hyphen (U+00AD)", "delete it", 0},
    {0x00B4, "an acute accent (U+00B4)", "type a plain '", '\''},
    {0x2002, "an en space (U+2002)", "type a plain space", ' '},
    {0x2003, "an em space (U+2003)", "type a plain space", ' '},
    {0x2007, "a figure space (U+2007)", "type a plain space", ' '},
    {0x2009, "a thin space (U+2009)", "type a plain space", ' '},
    {0x200B, "a zero-width space (U+200B)", "delete it", 0},
    {0x200C, "a zero-width non-joiner (U+200C)", "delete it", 0},
    {0x200D, "a zero-width joiner (U+200D)", "delete it", 0},
    {0x2010, "a hyphen (U+2010)", "type a plain -", '-'},
    {0x2011, "a non-breaking hyphen (U+2011)", "type a plain -", '-'},
    {0x2012, "a figure dash (U+2012)", "type a plain -", '-'},
    {0x2013, "an en dash (U+2013)", "type a plain -", '-'},
    {0x2014, "an em dash (U+2014)", "type a plain -", '-'},
    {0x2018, "a typographic quote (U+2018)", "type a plain '", '\''},
    {0x2019, "a typographic quote (U+2019)", "type a plain '", '\''},
    {0x201A, "a typographic quote (U+201A)", "type a plain '", '\''},
    {0x201C, "a typographic double quote (U+201C)", "type a plain '", '"'},
    {0x201D, "a typographic double quote (U+201D)", "type a plain '", '"'},
    {0x201E, "a typographic double quote (U+201E)", "type a plain '", '"'},
    {0x202F, "a narrow no-break space (U+202F)", "type a plain space", ' '},
    {0x2032, "a prime (U+2032)", "type a plain '", '\''},
    {0x2060, "a word joiner (U+2060)", "delete it", 0},
    {0x2212, "a minus sign (U+2212)", "type a plain -", '-'},
    {0x3000, "an ideographic space (U+3000)", "type a plain space", ' '},
    {0xFEFF, "a byte-order mark (U+FEFF)", "delete it", 0},
    {0xFF08, "a full-width parenthesis (U+FF08)", "type a plain (", '('},
    {0xFF09, "a full-width parenthesis (U+FF09)", "type a plain )", ')'},
    {0xFF0C, "a full-width comma (U+FF0C)", "type a plain comma", ','},
    {0xFF10, "a full-width digit (U+FF10)", "type plain digits", '0'},
    {0xFF11, "a full-width digit (U+FF11)", "type plain digits", '1'},
    {0xFF12, "a full-width digit (U+FF12)", "type plain digits", '2'},
    {0xFF13, "a full-width digit (U+FF13)", "type plain digits", '3'},
    {0xFF14, "a full-width digit (U+FF14)", "type plain digits", '4'},
    {0xFF15, "a full-width digit (U+FF15)", "type plain digits", '5'},
    {0xFF16, "a full-width digit (U+FF16)", "type plain digits", '6'},
    {0xFF17, "a full-width digit (U+FF17)", "type plain digits", '7'},
    {0xFF18, "a full-width digit (U+FF18)", "type plain digits", '8'},
    {0xFF19, "a full-width digit (U+FF19)", "type plain digits", '9'},
}};

// Letters of other scripts that look like Latin ones: slips only in a word
// that holds Latin letters too, where a name typed on another keyboard
// layout, or pasted, takes one (a Cyrillic word is no slip).
constexpr std::array<slip, 35> look_alike_letters = {{
    {0x0391, "a Greek letter (U+0391) that looks like A", "type a plain A", 'A'},
    {0x0392, "a Greek letter (U+0392) that looks like B", "type a plain B", 'B'},
    {0x0395, "a Greek letter (U+0395) that looks like E", "type a plain E", 'E'},
    {0x0396, "a Greek letter (U+0396) that looks like Z", "type a plain Z", 'Z'},
    {0x0397, "a Greek letter (U+0397) that looks like H", "type a plain H", 'H'},
    {0x0399, "a Greek letter (U+0399) that looks like I", "type a plain I", 'I'},
    {0x039A, "a Greek letter (U+039A) that looks like K", "type a plain K", 'K'},
    {0x039C, "a Greek letter (U+039C) that looks like M", "type a plain M", 'M'},
    {0x039D, "a Greek letter (U+039D) that looks like N", "type a plain N", 'N'},
    {0x039F, "a Greek letter (U+039F) that looks like O", "type a plain O", 'O'},
    {0x03A1, "a Greek letter (U+03A1) that looks like P", "type a plain P", 'P'},
    {0x03A4, "a Greek letter (U+03A4) that looks like T", "type a plain T", 'T'},
    {0x03A7, "a Greek letter (U+03A7) that looks like X", "type a plain X", 'X'},
    {0x03BF, "a Greek letter (U+03BF) that looks like o", "type a plain o", 'o'},
    {0x0410, "a Cyrillic letter (U+0410) that looks like A", "type a plain A", 'A'},
    {0x0412, "a Cyrillic letter (U+0412) that looks like B", "type a plain B", 'B'},
    {0x0415, "a Cyrillic letter (U+0415) that looks like E", "type a plain E", 'E'},
    {0x041A, "a Cyrillic letter (U+041A) that looks like K", "type a plain K", 'K'},
    {0x041C, "a Cyrillic letter (U+041C) that looks like M", "type a plain M", 'M'},
    {0x041D, "a Cyrillic letter (U+041D) that looks like H", "type a plain H", 'H'},
    {0x041E, "a Cyrillic letter (U+041E) that looks like O", "type a plain O", 'O'},
    {0x0420, "a Cyrillic letter (U+0420) that looks like P", "type a plain P", 'P'},
    {0x0421, "a Cyrillic letter (U+0421) that looks like C", "type a plain C", 'C'},
    {0x0422, "a Cyrillic letter (U+0422) that looks like T", "type a plain T", 'T'},
    {0x0425, "a Cyrillic letter (U+0425) that looks like X", "type a plain X", 'X'},
    {0x0430, "a Cyrillic letter (U+0430) that looks like a", "type a plain a", 'a'},
    {0x0435, "a Cyrillic letter (U+0435) that looks like e", "type a plain e", 'e'},
    {0x043E, "a Cyrillic letter (U+043E) that looks like o", "type a plain o", 'o'},
    {0x0440, "a Cyrillic letter (U+0440) that looks like p", "type a plain p", 'p'},
    {0x0441, "a Cyrillic letter (U+0441) that looks like c", "type a plain c", 'c'},
    {0x0443, "a Cyrillic letter (U+0443) that looks like y", "type a plain y", 'y'},
    {0x0445, "a Cyrillic letter (U+0445) that looks like x", "type a plain x", 'x'},
    {0x0455, "a Cyrillic letter (U+0455) that looks like s", "type a plain s", 's'},
    {0x0456, "a Cyrillic letter (U+0456) that looks like i", "type a plain i", 'i'},
    {0x0458, "a Cyrillic letter (U+0458) that looks like j", "type a plain j", 'j'},
}};

constexpr std::string_view hex_digits = "0123456789abcdef";

std::string escape(char32_t code) {
  const int digits = code > 0xFFFF ? 8 : 4;
  std::string text = digits == 8 ? "\\U" : "\\u";
  for (int k = digits - 1; k >= 0; --k) text += hex_digits[(code >> (4 * k)) & 15];
  return text;
}

// Columns of a terminal a printable character takes: two for the wide
// characters of East Asian scripts and for emoji, none for a combining mark.
std::size_t width_of(char32_t c) {
  // Both ends of a range are included. A combining U+0301 thus takes no column, U+4E2D takes two,
  // and a character in none of the ranges, such as U+00E9, takes one.
  const auto in = [c](char32_t first, char32_t last) { return c >= first && c <= last; };
  if (in(0x0300, 0x036F) || in(0x1AB0, 0x1AFF) || in(0x1DC0, 0x1DFF) || in(0x20D0, 0x20FF) ||
      in(0xFE20, 0xFE2F)) {
    return 0;
  }
  if (in(0x1100, 0x115F) || in(0x2E80, 0x303E) || in(0x3041, 0x33FF) || in(0x3400, 0x4DBF) ||
      in(0x4E00, 0x9FFF) || in(0xA000, 0xA4CF) || in(0xAC00, 0xD7A3) || in(0xF900, 0xFAFF) ||
      in(0xFE30, 0xFE4F) || in(0xFF00, 0xFF60) || in(0xFFE0, 0xFFE6) || in(0x1F300, 0x1F64F) ||
      in(0x1F900, 0x1F9FF) || in(0x20000, 0x2FFFD) || in(0x30000, 0x3FFFD)) {
    return 2;
  }
  return 1;
}

}  // namespace

// Decodes the character that `bytes` begins with; `bytes` must not be empty, as its first byte is
// read unasked. E2 80 93 has a lead of three bytes: 2 from the lead, then 2 << 6 | 0 = 0x80, then
// 0x80 << 6 | 0x13 = 0x2013. Whatever is malformed or cut short gives a default utf8_char, which
// callers tell by `valid`.
utf8_char first_char(std::string_view bytes) {
  const auto byte = [bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;  // below it, the form is overlong
  // C0 and C1 are left out because they could only begin overlong forms, and leads from F5 on
  // because they would pass U+10FFFF. A byte from 80 to BF only continues a character, so it
  // cannot lead one.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return {};
  }
  // Must come before the loop, which reads up to `length` bytes without looking at the size again.
  if (bytes.size() < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {};
    code = code << 6 | (byte(k) & 0x3F);
  }
  // What the lead alone does not rule out: E0 80 80 decodes to 0, below 0x800, so it is overlong;
  // F4 90 80 80 gives 0x110000, past the last code point; ED A0 80 gives 0xD800, a surrogate,
  // which UTF-8 may not hold.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}

namespace {

// The slip of `table` whose character is `code`, or null.
template <std::size_t count>
const slip* find_slip(const std::array<slip, count>& table, char32_t code) {
  // A linear search, so the order of a table does not matter. The pointer returned is into a
  // constant table and stays good for the whole run.
  const auto found =
      std::find_if(table.begin(), table.end(), [code](const slip& s) { return s.code == code; });
  return found == table.end() ? nullptr : &*found;
}

// The slip that character `c` of `bytes` is; `latin`: `bytes` holds a Latin
// letter, which makes a letter of another script that looks like one a slip.
const slip* slip_in(const utf8_char& c, bool latin) {
  // Neither table has an entry below 0x80, so plain ASCII is answered without a search.
  if (!c.valid || c.code < 0x80) return nullptr;
  if (const slip* s = find_slip(slips, c.code)) return s;
  return latin ? find_slip(look_alike_letters, c.code) : nullptr;
}

}  // namespace

// Counts the ASCII letters alone. Looking at single bytes is enough, since the bytes of a longer
// UTF-8 character are all 0x80 or above and cannot pass for a letter.
bool holds_latin(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); });
}

// `at` is set to the byte offset of the slip, and left as it was when there is none.
const slip* first_slip(std::string_view bytes, std::size_t& at) {
  const bool latin = holds_latin(bytes);
  for (std::size_t k = 0; k < bytes.size();) {
    const utf8_char c = first_char(bytes.substr(k));
    if (const slip* s = slip_in(c, latin)) {
      at = k;
      return s;
    }
    // An invalid character has to have a nonzero length too, or this walk would not move on;
    // plain_form relies on the same.
    k += c.length;
  }
  return nullptr;
}

// Replaces each slip by its plain byte, or drops it, and copies the rest unchanged. A Cyrillic
// U+0430 followed by "b" becomes "ab", while U+0430 alone stays, as no Latin letter stands with
// it. A slip takes at least two bytes and its plain form at most one, so the result is never
// longer than `bytes` and the reserve is enough.
std::string plain_form(std::string_view bytes) {
  const bool latin = holds_latin(bytes);
  std::string plain;
  plain.reserve(bytes.size());
  for (std::size_t k = 0; k < bytes.size();) {
    const utf8_char c = first_char(bytes.substr(k));
    const slip* s = slip_in(c, latin);
    if (s == nullptr) {
      plain.append(bytes.substr(k, c.length));
    } else if (s->plain != 0) {
      plain += s->plain;
    }
    k += c.length;
  }
  return plain;
}

// Made to be put after a message: a name holding U+2013 gives "; it holds an en dash (U+2013):
// type a plain -", and one without a slip gives an empty string. Only the first slip is told.
std::string slip_remark(std::string_view name) {
  std::size_t at = 0;
  const slip* s = first_slip(name, at);
  if (s == nullptr) return {};
  return "; it holds " + std::string(s->name) + ": " + s->fix;
}

// The offset is that of the byte where the bad sequence begins, also when the text ends inside a
// character: "ab" followed by a lone C3 gives 2. ASCII bytes are passed over without a decode.
std::size_t first_non_utf8(std::string_view bytes) {
  for (std::size_t k = 0; k < bytes.size();) {
    if (static_cast<unsigned char>(bytes[k]) < 0x80) {
      ++k;
      continue;
    }
    const utf8_char c = first_char(bytes.substr(k));
    if (!c.valid) return k;
    k += c.length;
  }
  return std::string_view::npos;
}

std::string shown_byte(char c) {
  // A byte of 0x80 or above is written in hex whatever shows() says, since alone it is no whole
  // UTF-8 character.
  if (shows(c) && static_cast<unsigned char>(c) < 0x80) return std::string(1, c);
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\0':
      return "\\0";
    default:
      break;
  }
  // `u` is unsigned so that the shift gives an index from 0 to 15; a negative char would index
  // outside the digits. The byte 0x1B gives \x1b.
  return std::string("\\x") + hex_digits[u >> 4] + hex_digits[u & 15];
}

// Needs at least one byte. `latin` comes from the caller because `bytes` may be only the tail of a
// text whose Latin letters stand earlier. The result holds the text to show, the bytes of input it
// stands for, and the columns it takes.
shown_char show_first(std::string_view bytes, bool latin) {
  if (static_cast<unsigned char>(bytes.front()) < 0x80) {
    std::string text = shown_byte(bytes.front());
    const std::size_t columns = text.size();
    return {std::move(text), 1, columns};
  }
  const utf8_char c = first_char(bytes);
  // One byte is consumed, so that decoding can start afresh at the next. The byte is 0x80 or above
  // here, hence the four columns of its \x form.
  if (!c.valid) return {shown_byte(bytes.front()), 1, 4};
  // A control character of the second block (U+0080 to U+009F), or a slip.
  if (c.code < 0xA0 || slip_in(c, latin) != nullptr) {
    std::string text = escape(c.code);
    // Read before the move in the return below, which may leave `text` empty. An escape is all
    // ASCII, so its bytes are its columns.
    const std::size_t columns = text.size();
    return {std::move(text), c.length, columns};
  }
  return {std::string(bytes.substr(0, c.length)), c.length, width_of(c.code)};
}

// Shows `bytes` whole when the shown form is at most longest_shown + 3 bytes, otherwise cut to at
// most longest_shown bytes and "...". The limit counts bytes of the shown form, not columns.
std::string shown_bytes(std::string_view bytes) {
  const bool latin = holds_latin(bytes);
  std::string s;
  s.reserve(std::min(bytes.size(), longest_shown + 3));
  std::size_t cut = 0;  // the length of `s` at the last character within the limit
  for (std::size_t k = 0; k < bytes.size();) {
    const shown_char c = show_first(bytes.substr(k), latin);
    s += c.text;
    k += c.length;
    // A form one to three bytes over the limit is neither recorded as a cut nor cut yet: if the
    // text ends there, it is no longer than the limit with "..." would be. As `cut` moves by whole
    // characters, no escape or UTF-8 character is split.
    if (s.size() <= longest_shown) {
      cut = s.size();
    } else if (s.size() > longest_shown + 3) {
      // Too long to show whole: the characters within the limit, then "...".
      s.resize(cut);
      return s += "...";
    }
  }
  return s;
}

}  // namespace natjoin
