/*
 * Redraws one status line in place from a thread of its own, which sleeps on a condition variable
 * between drawings. The run only sets the phase and the rows to watch; the thread reads both under
 * the same mutex when it draws. The bytes shown are the kernel's count less its value at the start
 * and less what the line itself cost. Stopping raises a flag, erases the line, wakes the thread
 * and joins it, so nothing is drawn once stop() has returned.
 */
#include "driver/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "sys/threads.h"

namespace natjoin {
namespace {

// The bytes this process has written so far, by the kernel's count (all of
// them: the output's, and the little that goes elsewhere); 0 where the
// count cannot be read.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Extraction splits at white space, so the key keeps its colon. A file that did not open fails
  // the first read and ends in the 0 below.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Goes from the right, so that an insertion does not shift the places still to come: "1234567"
  // becomes "1234,567", then "1,234,567".
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string in_units(std::uint64_t bytes) {
  constexpr std::string_view units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit].data());
  return text;
}

}  // namespace

bool is_live_terminal(int fd) {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(fd) == 1;
}

std::string progress::line(const char* phase, std::int64_t rows, std::uint64_t bytes, int percent) {
  std::string text = std::string("natjoin: ") + phase;
  std::vector<std::string> parts;
  if (rows >= 0) parts.push_back(with_commas(static_cast<std::uint64_t>(rows)) + " rows joined");
  if (bytes > 0) parts.push_back(in_units(bytes) + " written");
  for (std::size_t k = 0; k < parts.size(); ++k) text += (k == 0 ? ": " : ", ") + parts[k];
  if (percent >= 0) text += " (" + std::to_string(percent) + "%)";
  return text;
}

progress::progress(std::ostream& err, bool enabled, std::chrono::milliseconds after,
                   std::chrono::milliseconds interval)
    : err_(err) {
  if (!enabled) {
    stopped_ = true;
    return;
  }
  // Taken before the thread starts, which reads it without any further setup.
  written_at_start_ = bytes_written();
  try {
    thread_ = start_beside([this, after, interval] { loop(after, interval); });
  } catch (const std::system_error&) {  // no thread: no line, the run is the same
    stopped_ = true;
  }
}

progress::~progress() { stop(); }

void progress::phase(const char* what) {
  const std::lock_guard lock(mutex_);
  phase_ = what;
}

void progress::watch(const row_stream* rows) {
  const std::lock_guard lock(mutex_);
  rows_ = rows;
}

void progress::stop() {
  {
    // The lock ends before the join: the thread needs the mutex to wake and see the flag, and
    // holding it here would deadlock. A second call, such as the destructor's, finds the thread
    // joined and returns.
    const std::lock_guard lock(mutex_);
    if (stopped_ && !thread_.joinable()) return;
    stopped_ = true;
    erase();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void progress::erase() {
  if (!drawn_) return;
  err_ << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  drawn_bytes_ += 2 + drawn_width_;
  drawn_ = false;
  drawn_width_ = 0;
}

void progress::loop(std::chrono::milliseconds after, std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  // True when stopped within `after`: a short run never shows a line.
  if (wake_.wait_for(lock, after, [this] { return stopped_; })) return;
  while (!stopped_) {
    draw();
    wake_.wait_for(lock, interval, [this] { return stopped_; });
  }
}

void progress::draw() {
  std::int64_t rows = -1;
  int percent = -1;
  if (rows_ != nullptr) {
    rows = rows_->rows_made();
    const std::size_t sources = rows_->sources();
    if (rows >= 0 && sources > 0) {
      // Multiplied before dividing, as whole numbers would otherwise give 0 until the end: 9 of 20
      // sources give 45.
      percent =
          static_cast<int>(std::min<std::uint64_t>(100, rows_->sources_read() * 100 / sources));
    }
  }
  // The kernel counts this line's own bytes too.
  const std::uint64_t now = bytes_written() - drawn_bytes_;
  const std::uint64_t bytes = now > written_at_start_ ? now - written_at_start_ : 0;
  const std::string text = line(phase_, rows, bytes, percent);
  // Spaces over what is left of a longer line before it.
  const std::size_t pad = drawn_width_ > text.size() ? drawn_width_ - text.size() : 0;
  err_ << '\r' << text << std::string(pad, ' ') << std::flush;
  drawn_bytes_ += 1 + text.size() + pad;
  drawn_ = true;
  // Keeps the widest text since the last erase: after 60 columns, a text of 55 is padded by 5 and
  // the width stays 60, so erase() blanks them all.
  drawn_width_ = std::max(drawn_width_, text.size());
}

}  // namespace natjoin
