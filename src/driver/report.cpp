#include "driver/report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "text/query.h"

namespace natjoin {
namespace {

// Around the column, a long line shows this many bytes on either side.
constexpr std::size_t context_bytes = 60;

// A line as shown: control bytes (tabs aside) become "?", so that the
// terminal shows what the caret counts.
std::string shown(std::string_view bytes) {
  std::string s(bytes);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) c = '?';
  }
  return s;
}

}  // namespace

void reporter::print(const note& n, bool with_column) const {
  err_ << "natjoin: ";
  if (!in_text(n.at)) {
    err_ << path_ << ": " << n.text << '\n';
    return;
  }
  const std::string_view before = text_.substr(0, static_cast<std::size_t>(n.at - text_.data()));
  const std::size_t line_number =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t feed = before.rfind('\n');
  std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
  // The byte-order mark is no part of the first line as read.
  if (start == 0 && text_.starts_with(byte_order_mark) && before.size() >= byte_order_mark.size()) {
    start = byte_order_mark.size();
  }
  const std::size_t column = before.size() - start;  // 0-based
  err_ << path_ << ':' << line_number;
  if (!with_column) {
    err_ << ": " << n.text << '\n';
    return;
  }
  err_ << ':' << column + 1 << ": " << n.text << '\n';

  std::size_t end = text_.find('\n', start);
  if (end == std::string_view::npos) end = text_.size();
  if (end > start && text_[end - 1] == '\r') --end;
  const std::size_t from = column > context_bytes ? start + column - context_bytes : start;
  const std::size_t to = std::min(end, start + column + context_bytes);
  const std::string_view head = from > start ? "..." : "";
  const std::string_view tail = to < end ? "..." : "";
  err_ << head << shown(text_.substr(from, to - from)) << tail << '\n';
  std::string caret(head.size(), ' ');
  for (std::size_t k = from; k < start + column; ++k) caret += text_[k] == '\t' ? '\t' : ' ';
  err_ << caret << "^\n";
}

void reporter::print(const warnings& warned) const {
  std::vector<const note*> order;
  order.reserve(warned.kept().size());
  for (const note& n : warned.kept()) order.push_back(&n);
  std::stable_sort(order.begin(), order.end(), [this](const note* a, const note* b) {
    // About no place first, then in file order.
    const bool a_placed = in_text(a->at);
    const bool b_placed = in_text(b->at);
    if (a_placed != b_placed) return !a_placed;
    return a_placed && a->at < b->at;
  });
  for (const note* n : order) {
    if (in_text(n->at)) {
      print(*n, true);
    } else {
      err_ << "natjoin: " << n->text << '\n';
    }
  }
  const std::size_t rest = warned.count() - warned.kept().size();
  if (rest > 0) err_ << "natjoin: " << rest << " more warning" << (rest == 1 ? "" : "s") << '\n';
  err_ << std::flush;
}

void reporter::print(const error& e) const {
  if (e.where().text.empty()) return;
  print(e.where(), true);
  for (const note& n : e.notes()) print(n, false);
  err_ << std::flush;
}

}  // namespace natjoin
