#include "csv/csv_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/io.h"
#include "text/query.h"

namespace natjoin {
namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// What each byte is to the reader: the end of a span of a record read in
// one loop (ends_plain), of an unquoted field (ends_unquoted) or of a
// quoted one (ends_quoted), and what it tells of the field's text
// (csv_field::flags). One table look-up a byte, where comparisons a byte
// would be most of the reader's time.
constexpr std::uint8_t ends_plain = 1 << 5;
constexpr std::uint8_t ends_unquoted = 1 << 6;
constexpr std::uint8_t ends_quoted = 1 << 7;
constexpr std::uint8_t field_flags =
    csv_field::non_digit | csv_field::unheld | csv_field::non_ascii;

std::array<std::uint8_t, 256> byte_kinds(char delimiter) {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (c < '0' || c > '9') t[c] |= csv_field::non_digit;
    if (c >= 0x80) t[c] |= csv_field::non_ascii;
  }
  const auto mark = [&](char c, std::uint8_t kind) { t[static_cast<unsigned char>(c)] |= kind; };
  for (const char c : unheld_bytes) mark(c, csv_field::unheld);
  for (const char c : {delimiter, '\n', '\r'}) mark(c, ends_unquoted);
  for (const char c : {'"', '\n', '\r'}) mark(c, ends_quoted);
  for (const char c : {delimiter, '"', '\n', '\r'}) mark(c, ends_plain);
  return t;
}

}  // namespace

csv_reader::csv_reader(int fd, char delimiter)
    : buffer_(std::make_unique_for_overwrite<char[]>(block_bytes)) {
  use(fd, delimiter);
  restart(0, 0);
}

void csv_reader::use(int fd, char delimiter) {
  fd_ = fd;
  if (delimiter != delimiter_) kinds_ = byte_kinds(delimiter);
  delimiter_ = delimiter;
}

void csv_reader::restart(std::uint64_t from, std::uint64_t expected) {
  record_ = nullptr;
  at_ = end_ = 0;
  from_ = from;
  read_before_ = 0;
  expected_ = expected;
  line_ = column_ = 1;
  started_ = from != 0;
  failed_ = ended_ = false;
}

void csv_reader::own(csv_field& field) {
  if (!field.viewing) return;
  field.owned.assign(field.text);
  field.text = field.owned;
  field.viewing = false;
}

void csv_reader::extend(csv_field& field, const char* from, std::size_t n) {
  if (n == 0) return;
  if (field.viewing && field.text.empty()) {
    field.text = {from, n};
  } else if (field.viewing && field.text.data() + field.text.size() == from) {
    field.text = {field.text.data(), field.text.size() + n};
  } else {
    own(field);
    field.owned.append(from, n);
    field.text = field.owned;
  }
}

void csv_reader::append_copy(csv_field& field, char c) {
  own(field);
  field.owned += c;
  field.text = field.owned;
}

bool csv_reader::fill() {
  if (failed_ || ended_) return false;
  if (record_ != nullptr) {
    for (std::size_t k = 0; k < fields_; ++k) own((*record_)[k]);
  }
  // What is not yet read moves to the front: a byte at most, looked at
  // ahead for a line end.
  std::memmove(buffer_.get(), buffer_.get() + at_, end_ - at_);
  read_before_ += at_;
  end_ -= at_;
  at_ = 0;
  constexpr std::uint64_t past_expected = std::uint64_t{64} << 10;
  const std::uint64_t have = read_before_ + end_;
  const std::uint64_t want = std::min<std::uint64_t>(
      block_bytes - end_, have < expected_ ? expected_ - have : past_expected);
  int error = 0;
  const std::size_t n = read_once(fd_, buffer_.get() + end_, static_cast<std::size_t>(want), error,
                                  static_cast<off_t>(from_ + have));
  if (n == 0) {
    failed_ = error != 0;
    if (failed_) errno = error;  // failed() says errno tells why
    ended_ = true;
    return false;
  }
  end_ += n;
  return true;
}

void csv_reader::pass_line_end_after_cr() {
  if (peek() == '\n') {
    get();
  } else if (peek() == '\r' && peek(1) == '\n') {
    get();
    get();
  }
}

void csv_reader::begin() {
  if (started_) return;
  started_ = true;
  // A byte-order mark, which spreadsheets write at the start of UTF-8.
  const std::size_t mark = byte_order_mark.size();
  if (peek(mark - 1) != -1 && std::string_view(buffer_.get() + at_, mark) == byte_order_mark) {
    at_ += mark;
  }
}

std::string csv_reader::read_line(std::size_t most) {
  begin();
  std::string line;
  for (int c; (c = get()) != -1;) {
    if (c == '\r') pass_line_end_after_cr();
    if (c == '\r' || c == '\n') break;
    if (line.size() < most) line += static_cast<char>(c);
  }
  ++line_;
  column_ = 1;
  return line;
}

bool csv_reader::skip_lines(std::size_t count) {
  begin();
  for (; count > 0; --count) {
    for (int c;;) {
      if ((c = get()) == -1) return false;
      if (c == '\r') pass_line_end_after_cr();
      if (c == '\r' || c == '\n') break;
    }
    ++line_;
    column_ = 1;
  }
  return true;
}

bool csv_reader::next(std::vector<csv_field>& fields) {
  begin();
  if (peek() == -1) return false;
  if (next_plain(fields)) return true;
  record_ = &fields;
  std::size_t& count = fields_;
  count = 0;
  for (;;) {
    if (count == fields.size()) {
      fields.emplace_back();
      // The fields moved: a copy's view of its own bytes goes with it.
      for (std::size_t k = 0; k < count; ++k) {
        if (!fields[k].viewing) fields[k].text = fields[k].owned;
      }
    }
    csv_field& field = fields[count++];
    field.text = {};
    field.viewing = true;
    field.owned.clear();
    field.line = line_;
    field.column = column_;
    field.flags = 0;
    if (peek() == '"') {
      get();
      ++column_;
      field.flags |= csv_field::quoted;
      read_quoted(field);
    }
    // Unquoted, or what follows a closing quote, up to the delimiter or
    // the line's end: spans at a time.
    const int ended = append_span(field, ends_unquoted);
    if (ended == delimiter_) continue;
    if (ended == '\r') pass_line_end_after_cr();
    if (ended != -1) {
      ++line_;
      column_ = 1;
    }
    break;
  }
  fields.resize(count);
  record_ = nullptr;
  return true;
}

bool csv_reader::next_plain(std::vector<csv_field>& fields) {
  const char* const first = buffer_.get() + at_;
  const char* const last = buffer_.get() + end_;
  std::size_t count = 0;
  const char* start = first;
  std::uint8_t seen = 0;
  for (const char* p = first; p != last; ++p) {
    const std::uint8_t kind = kinds_[static_cast<unsigned char>(*p)];
    if ((kind & ends_plain) == 0) {
      seen |= kind;
      continue;
    }
    if (*p == '"') return false;
    const bool cr_lf = *p == '\r';
    if (cr_lf && (last - p < 2 || p[1] != '\n')) return false;
    if (count == fields.size()) fields.emplace_back();
    csv_field& field = fields[count++];
    field.text = {start, static_cast<std::size_t>(p - start)};
    field.line = line_;
    field.column = column_ + static_cast<std::size_t>(start - first);
    field.flags = seen & field_flags;
    field.viewing = true;
    if (*p != delimiter_) {
      fields.resize(count);
      at_ = static_cast<std::size_t>(p + (cr_lf ? 2 : 1) - buffer_.get());
      ++line_;
      column_ = 1;
      return true;
    }
    start = p + 1;
    seen = 0;
  }
  return false;  // cut by the block's end
}

int csv_reader::append_span(csv_field& field, std::uint8_t stop) {
  while (at_ < end_ || fill()) {
    const char* const from = buffer_.get() + at_;
    const char* const last = buffer_.get() + end_;
    const char* p = from;
    std::uint8_t seen = 0;
    for (; p != last; ++p) {
      const std::uint8_t kind = kinds_[static_cast<unsigned char>(*p)];
      if ((kind & stop) != 0) break;
      seen |= kind;
    }
    field.flags |= seen & field_flags;
    extend(field, from, static_cast<std::size_t>(p - from));
    column_ += static_cast<std::size_t>(p - from);
    at_ = static_cast<std::size_t>(p - buffer_.get());
    if (p == last) continue;
    ++at_;
    ++column_;
    return static_cast<unsigned char>(*p);
  }
  return -1;
}

void csv_reader::read_quoted(csv_field& field) {
  for (int c; (c = append_span(field, ends_quoted)) != -1;) {
    if (c == '"') {
      if (peek() != '"') return;  // closed
      get();
      ++column_;
      append_copy(field, '"');  // the doubled quote
      field.flags |= csv_field::non_digit;
      continue;
    }
    // A line break inside the quotes: the field's own. A CR LF counts one
    // line, at its line feed.
    extend(field, buffer_.get() + at_ - 1, 1);
    field.flags |= csv_field::non_digit | csv_field::unheld;
    if (c == '\n' || peek() != '\n') {
      ++line_;
      column_ = 1;
    }
  }
  field.flags |= csv_field::unclosed;
}

}  // namespace natjoin
