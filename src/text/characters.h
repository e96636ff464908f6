// Characters as a person sees them: what a byte of the query shows as in a
// message, how wide a character stands on a terminal, and the characters
// that slip into files pasted from documents, spreadsheets and web pages
// without being seen (a zero-width space, a no-break space) or while
// looking like others (typographic quotes, a minus sign).
//
// The query is read as bytes; these only serve messages. A message shows a
// byte that prints as itself, a UTF-8 character as itself unless it is one
// of those slips, and everything else as an escape: "\t", "\x01" for a
// control byte or a byte that is no part of a UTF-8 character, "\u200b" for
// a slip.
#ifndef NATJOIN_TEXT_CHARACTERS_H_
#define NATJOIN_TEXT_CHARACTERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace natjoin {

// True for a byte a terminal shows as itself: not a control byte.
inline bool shows(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u != 0x7f;
}

// One UTF-8 character at the start of some bytes: its code point and its
// length; a byte that begins none is `valid` false, of length 1.
struct utf8_char {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

// The character at the start of `bytes`. Requires: `bytes` is not empty.
utf8_char first_char(std::string_view bytes);

// A character that slips into files unseen or in another's likeness.
struct slip {
  char32_t code;
  const char* name;  // "a no-break space (U+00A0)"
  const char* fix;   // "type a plain space"
  char plain;        // the ASCII character it stands for; 0 for none (delete it)
};

// Whether `bytes` hold a Latin letter (ASCII), where a look-alike letter of
// another script is a slip.
bool holds_latin(std::string_view bytes);

// The first slip in `bytes`, with where it starts; null when there is none.
// A letter of another script that looks like a Latin one (a Cyrillic e) is
// one only where `bytes` holds Latin letters too.
const slip* first_slip(std::string_view bytes, std::size_t& at);

// `bytes` with every slip made the plain character it stands for or
// deleted: the name as it was meant.
std::string plain_form(std::string_view bytes);

// What a message adds about a name holding a slip: "; it holds a no-break
// space (U+00A0): type a plain space"; empty for a name without one.
std::string slip_remark(std::string_view name);

// The first byte of `bytes` that is no part of a UTF-8 character, or npos.
std::size_t first_non_utf8(std::string_view bytes);

// How the character at the start of `bytes` is shown in a message, and how
// many columns of a terminal that takes: `length` bytes of it. With
// `latin`, the text it stands in holds Latin letters, and a letter of
// another script that looks like one is a slip.
struct shown_char {
  std::string text;
  std::size_t length = 1;   // the bytes shown
  std::size_t columns = 1;  // the columns it takes on a terminal
};
shown_char show_first(std::string_view bytes, bool latin = false);

// A byte as a message shows it: itself when it shows, else an escape
// ("\t", "\r", "\0", "\x01"), so that no byte of the input is shown as a
// blank or a "?".
std::string shown_byte(char c);

// The most bytes a message gives to one name, word or text it shows: a
// longer one is cut between characters and ends in "..." (the line under
// the message shows where it stands).
inline constexpr std::size_t longest_shown = 40;

// Bytes as a message shows them (see the top of this file), cut past
// longest_shown; the letters of another script that look like Latin ones
// are slips where they stand among Latin letters.
std::string shown_bytes(std::string_view bytes);

// A name as messages show it: between single quotes, shown as above.
// Showing is idempotent: a name shown once stays as it is, cut or not.
inline std::string quoted(std::string_view name) { return "'" + shown_bytes(name) + "'"; }

// Whether some byte of `bytes` is beyond ASCII.
inline bool has_non_ascii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace natjoin

#endif  // NATJOIN_TEXT_CHARACTERS_H_
