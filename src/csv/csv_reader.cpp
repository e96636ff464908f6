#include "csv/csv_reader.h"

namespace natjoin {
namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

}  // namespace

csv_reader::csv_reader(std::FILE* file)
    : file_(file), buffer_(std::make_unique_for_overwrite<char[]>(block_bytes)) {}

bool csv_reader::fill() {
  if (failed_) return false;
  at_ = 0;
  end_ = std::fread(buffer_.get(), 1, block_bytes, file_);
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
  std::size_t count = 0;
  for (;;) {
    if (count == fields.size()) fields.emplace_back();
    csv_field& field = fields[count++];
    field.text.clear();
    field.line = line_;
    field.column = column_;
    field.line_break = false;
    int c = get();
    ++column_;
    if (c == '"') {
      for (;;) {
        c = get();
        ++column_;
        if (c == EOF) break;  // an unclosed quote ends with the file
        if (c == '"') {
          if (peek() != '"') break;
          get();
          ++column_;
        } else if (c == '\n') {
          field.line_break = true;
          ++line_;
          column_ = 1;
        } else if (c == '\r') {
          field.line_break = true;
        }
        field.text += static_cast<char>(c);
      }
      if (c != EOF) c = get(), ++column_;
    }
    // Unquoted, or what follows a closing quote up to the comma.
    while (c != EOF && c != ',' && c != '\n') {
      if (c == '\r' && peek() == '\n') {
        c = get();
        break;
      }
      field.text += static_cast<char>(c);
      c = get();
      ++column_;
    }
    if (c == ',') continue;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    }
    break;
  }
  fields.resize(count);
  return true;
}

}  // namespace natjoin
