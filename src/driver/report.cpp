#include "driver/report.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "text/characters.h"
#include "text/query.h"
#include "text/word_bytes.h"

namespace natjoin {
namespace {

// Around the column, a long line shows this many bytes on either side.
constexpr std::size_t context_bytes = 60;

constexpr std::string_view red = "\033[1;31m";
constexpr std::string_view magenta = "\033[1;35m";
constexpr std::string_view green = "\033[1;32m";
constexpr std::string_view bold = "\033[1m";
constexpr std::string_view plain = "\033[0m";

}  // namespace

std::string reporter::labelled(label kind) const {
  std::string_view name = "error:";
  std::string_view colour = red;
  if (kind == label::warning) {
    name = "warning:";
    colour = magenta;
  } else if (kind == label::note) {
    name = "note:";
    colour = bold;
  }
  if (!colour_) return std::string(name) + ' ';
  return std::string(colour) + std::string(name) + std::string(plain) + ' ';
}

reporter::place reporter::locate(const char* at) const {
  if (last_at_ == nullptr || at < last_at_) {
    last_at_ = text_.data();
    last_line_ = 1;
    last_start_ = 0;
  }
  for (const char* p = last_at_; p < at; ++p) {
    if (*p == '\n') {
      ++last_line_;
      last_start_ = static_cast<std::size_t>(p - text_.data()) + 1;
    }
  }
  last_at_ = at;
  const auto offset = static_cast<std::size_t>(at - text_.data());
  std::size_t start = last_start_;
  // The byte-order mark is no part of the first line as read.
  if (start == 0 && text_.starts_with(byte_order_mark) && offset >= byte_order_mark.size()) {
    start = byte_order_mark.size();
  }
  return {last_line_, offset - start, start};
}

void reporter::print(const note& n, label kind, bool quote_line) const {
  if (!in_text(n.at)) {
    err_ << program_ << ": " << path_ << ": " << labelled(kind) << n.text << '\n';
    return;
  }
  const place p = locate(n.at);
  if (!quote_line) {
    err_ << program_ << ": " << path_ << ':' << p.line << ": " << labelled(kind) << n.text << '\n';
    return;
  }
  std::size_t end = text_.find('\n', p.start);
  if (end == std::string_view::npos) end = text_.size();
  if (end > p.start && text_[end - 1] == '\r') --end;
  print_quoted(path_, p.line, p.column, text_.substr(p.start, end - p.start), kind, n.text);
}

void reporter::print_quoted(std::string_view path, std::size_t line_number, std::size_t column,
                            std::string_view text, label kind, std::string_view message) const {
  err_ << program_ << ": " << path << ':' << line_number << ':' << column + 1 << ": "
       << labelled(kind) << message << '\n';
  const std::size_t end = text.size();
  // The window around the column starts and ends between characters.
  const auto boundary = [text, end](std::size_t k) {
    while (k < end && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
    return k;
  };
  const std::size_t at = std::min(column, end);
  const std::size_t from = at > context_bytes ? boundary(at - context_bytes) : 0;
  const std::size_t to = std::min(end, boundary(std::min(end, at + context_bytes)));
  const std::string_view head = from > 0 ? "..." : "";
  const std::string_view tail = to < end ? "..." : "";
  // The line as shown, and under it the caret: a tab stays a tab in both,
  // so that the caret stands under its column whatever the tab stops; any
  // other byte that does not show is an escape, spaced under as wide, and a
  // character beyond ASCII takes the columns a terminal gives it.
  // A letter of another script that looks like a Latin one is an escape
  // where its word holds Latin letters, as in the message.
  std::string line(head);
  std::string caret(head.size(), ' ');
  bool latin = false;
  for (std::size_t k = from; k < to;) {
    if (text[k] == '\t') {
      line += '\t';
      if (k < at) caret += '\t';
      ++k;
      continue;
    }
    if (k == from || ends_word(text[k - 1]) || text[k - 1] == '\t') {
      std::size_t first = k;
      while (first > 0 && !ends_word(text[first - 1]) && text[first - 1] != '\t') --first;
      std::size_t last = k;
      while (last < end && !ends_word(text[last]) && text[last] != '\t') ++last;
      latin = holds_latin(text.substr(first, last - first));
    }
    const shown_char shown = show_first(text.substr(k, to - k), latin);
    line += shown.text;
    if (k < at) caret.append(shown.columns, ' ');
    k += shown.length;
  }
  line += tail;
  err_ << line << '\n' << caret;
  if (colour_) {
    err_ << green << '^' << plain << '\n';
  } else {
    err_ << "^\n";
  }
}

void reporter::print_error_at(std::string_view path, std::size_t line, std::size_t column,
                              std::string_view line_text, std::string_view text) const {
  print_quoted(path, line, column, line_text, label::error, text);
  err_ << std::flush;
}

void reporter::print_hidden(warning_kind kind, const warnings::hidden& h) const {
  const kind_names names = hidden_kind_name(kind);
  std::string text = std::to_string(h.count) + " more " + (h.count == 1 ? names.one : names.many);
  if (in_text(h.first)) {
    const std::size_t first = locate(h.first).line;
    const std::size_t last = locate(h.last).line;
    text += first == last ? ", line " + std::to_string(first)
                          : ", lines " + std::to_string(first) + "-" + std::to_string(last);
  }
  print(note{nullptr, text}, label::note, false);
}

void reporter::print(const warnings& warned) const {
  std::vector<const warning*> order;
  order.reserve(warned.shown().size());
  for (const warning& w : warned.shown()) order.push_back(&w);
  std::stable_sort(order.begin(), order.end(), [this](const warning* a, const warning* b) {
    // About no place first, then in file order.
    const bool a_placed = in_text(a->where.at);
    const bool b_placed = in_text(b->where.at);
    if (a_placed != b_placed) return !a_placed;
    return a_placed && a->where.at < b->where.at;
  });
  // The count of a kind's hidden warnings follows the last shown one of
  // that kind; kinds none of whose warnings is shown are counted at the end.
  std::array<const warning*, warning_kinds> last_of{};
  for (const warning* w : order) last_of[static_cast<std::size_t>(w->kind)] = w;
  for (const warning* w : order) {
    if (in_text(w->where.at)) {
      print(w->where, label::warning, true);
    } else {  // about the command line, not the query
      err_ << program_ << ": " << labelled(label::warning) << w->where.text << '\n';
    }
    for (const note& n : w->notes) print(n, label::note, n.quote_line);
    const auto k = static_cast<std::size_t>(w->kind);
    if (last_of[k] == w && warned.hidden_of(w->kind).count > 0) {
      print_hidden(w->kind, warned.hidden_of(w->kind));
    }
  }
  for (std::size_t k = 0; k < warning_kinds; ++k) {
    const auto kind = static_cast<warning_kind>(k);
    if (last_of[k] == nullptr && warned.hidden_of(kind).count > 0) {
      print_hidden(kind, warned.hidden_of(kind));
    }
  }
  err_ << std::flush;
}

void reporter::print_error(std::string_view text) const {
  err_ << program_ << ": " << labelled(label::error) << text << '\n' << std::flush;
}

void reporter::print_note(std::string_view text) const {
  err_ << program_ << ": " << labelled(label::note) << text << '\n' << std::flush;
}

void reporter::print(const error& e) const {
  if (e.where().text.empty()) return;
  print(e.where(), label::error, in_text(e.where().at));
  for (const note& n : e.notes()) print(n, label::note, n.quote_line);
  err_ << std::flush;
}

}  // namespace natjoin
