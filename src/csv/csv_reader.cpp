#include "csv/csv_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace natjoin {
namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// What each byte is to the reader: the end of a span of an unquoted field
// (ends_unquoted) or a quoted one (ends_quoted), and what it tells of the
// field's text (csv_field::flags). One table, where comparisons a byte were
// the reader's time.
constexpr std::uint8_t ends_plain = 1 << 5;
constexpr std::uint8_t ends_unquoted = 1 << 6;
constexpr std::uint8_t ends_quoted = 1 << 7;
constexpr std::uint8_t field_flags = csv_field::non_digit | csv_field::unheld;
constexpr std::array<std::uint8_t, 256> byte_kinds = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (c < '0' || c > '9') t[c] |= csv_field::non_digit;
  }
  for (const char c : unheld_bytes) t[static_cast<unsigned char>(c)] |= csv_field::unheld;
  for (const char c : {',', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= ends_unquoted;
  for (const char c : {'"', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= ends_quoted;
  for (const char c : {',', '"', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= ends_plain;
  return t;
}();

}  // namespace

csv_reader::csv_reader(std::FILE* file, bool at_start, std::uint64_t expected)
    : file_(file), buffer_(std::make_unique_for_overwrite<char[]>(block_bytes)) {
  restart(at_start, expected);
}

void csv_reader::restart(bool at_start, std::uint64_t expected) {
  record_ = nullptr;
  at_ = end_ = 0;
  read_before_ = 0;
  expected_ = expected;
  line_ = column_ = 1;
  started_ = !at_start;
  failed_ = false;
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

void csv_reader::append_char(csv_field& field, char c, const char* at) {
  if (field.viewing && !field.text.empty() && field.text.data() + field.text.size() == at) {
    field.text = {field.text.data(), field.text.size() + 1};
  } else if (field.viewing && field.text.empty() && at != nullptr) {
    field.text = {at, 1};
  } else {
    own(field);
    field.owned += c;
    field.text = field.owned;
  }
}

bool csv_reader::fill() {
  if (failed_) return false;
  if (record_ != nullptr) {
    for (std::size_t k = 0; k < fields_; ++k) own((*record_)[k]);
  }
  read_before_ += end_;
  at_ = 0;
  constexpr std::uint64_t past_expected = std::uint64_t{64} << 10;
  const std::uint64_t want = read_before_ < expected_
                                 ? std::min<std::uint64_t>(block_bytes, expected_ - read_before_)
                                 : past_expected;
  end_ = std::fread(buffer_.get(), 1, static_cast<std::size_t>(want), file_);
  if (end_ == 0 && std::ferror(file_)) failed_ = true;
  return end_ > 0;
}

bool csv_reader::next(std::vector<csv_field>& fields) {
  if (!started_) {
    started_ = true;
    // A byte-order mark, which spreadsheets write at the start of UTF-8.
    if (peek() != EOF && end_ - at_ >= 3 && buffer_[at_] == '\xEF' && buffer_[at_ + 1] == '\xBB' &&
        buffer_[at_ + 2] == '\xBF') {
      at_ += 3;
    }
  }
  if (peek() == EOF) return false;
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
    field.line_break = false;
    field.flags = 0;
    if (peek() == '"') {
      get();
      ++column_;
      read_quoted(field);
    }
    // Unquoted, or what follows a closing quote, up to the comma or the
    // line's end: spans at a time.
    int ended = EOF;
    for (int c; (c = append_span(field, ends_unquoted)) != EOF;) {
      if (c == '\r') {
        // Where it stands, taken before peek() may read the next block.
        const char* const at = buffer_.get() + at_ - 1;
        if (peek() != '\n') {
          append_char(field, '\r', field.viewing ? at : nullptr);  // a carriage return alone
          field.flags |= csv_field::non_digit | csv_field::unheld;
          continue;
        }
        get();
        c = '\n';
      }
      ended = c;
      break;
    }
    if (ended == ',') continue;
    if (ended == '\n') {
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
    const std::uint8_t kind = byte_kinds[static_cast<unsigned char>(*p)];
    if ((kind & ends_plain) == 0) {
      seen |= kind;
      continue;
    }
    if (*p != ',' && *p != '\n') return false;  // a quote or a carriage return
    if (count == fields.size()) fields.emplace_back();
    csv_field& field = fields[count++];
    field.text = {start, static_cast<std::size_t>(p - start)};
    field.line = line_;
    field.column = column_ + static_cast<std::size_t>(start - first);
    field.line_break = false;
    field.flags = seen & field_flags;
    field.viewing = true;
    if (*p == '\n') {
      fields.resize(count);
      at_ = static_cast<std::size_t>(p + 1 - buffer_.get());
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
      const std::uint8_t kind = byte_kinds[static_cast<unsigned char>(*p)];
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
  return EOF;
}

void csv_reader::read_quoted(csv_field& field) {
  for (int c; (c = append_span(field, ends_quoted)) != EOF;) {
    if (c == '"') {
      if (peek() != '"') return;         // closed
      append_char(field, '"', nullptr);  // the doubled quote: a copy
      get();
      ++column_;
      field.flags |= csv_field::non_digit;
    } else {
      field.line_break = true;
      append_char(field, static_cast<char>(c), buffer_.get() + at_ - 1);
      field.flags |= csv_field::non_digit | csv_field::unheld;
      if (c == '\n') {
        ++line_;
        column_ = 1;
      }
    }
  }
  // An unclosed quote ends with the file.
}

}  // namespace natjoin
