// A line on standard error that tells a long run's progress, for a person
// at a terminal:
//
//     natjoin: joining: 12,345,678 rows joined, 1.2 GiB written (45%)
//
// It appears once a run has taken about two seconds, is drawn again a few
// times a second in place, and is erased before anything else is said or
// the run ends. Only on a terminal: a log or a pipe never sees it.
#ifndef NATJOIN_DRIVER_PROGRESS_H_
#define NATJOIN_DRIVER_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "model/row_stream.h"

namespace natjoin {

class progress {
 public:
  // Draws on `err` when `enabled`: first after `after`, then every
  // `interval`. Requires: `err` outlives the progress.
  progress(std::ostream& err, bool enabled,
           std::chrono::milliseconds after = std::chrono::milliseconds(2000),
           std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
  ~progress();

  // What the run does now: "reading the query", "joining", ...
  void phase(const char* what);
  // The rows whose reading is counted, or null for none. Requires: they
  // outlive the watch (watch(nullptr) before they go).
  void watch(const row_stream* rows);
  // Erases the line and draws no more; before anything else is written to
  // standard error.
  void stop();
  // Runs print(), which writes to standard error, with the line erased; it
  // is drawn again after.
  template <class Print>
  void quiet(Print print) {
    const std::lock_guard lock(mutex_);
    erase();
    print();
  }

  // The line for a run in `phase` that has joined `rows` rows (none: -1),
  // written `bytes` bytes, and done `percent` of its work (none: -1).
  static std::string line(const char* phase, std::int64_t rows, std::uint64_t bytes, int percent);

 private:
  void draw();
  void erase();  // Requires: mutex_ held.
  void loop(std::chrono::milliseconds after, std::chrono::milliseconds interval);

  std::ostream& err_;
  std::mutex mutex_;  // guards what follows, and err_ while drawn
  std::condition_variable wake_;
  bool stopped_ = false;
  bool drawn_ = false;
  std::size_t drawn_width_ = 0;
  const char* phase_ = "reading the query";
  const row_stream* rows_ = nullptr;
  std::uint64_t written_at_start_ = 0;
  std::uint64_t drawn_bytes_ = 0;  // written to draw and erase the line
  std::thread thread_;             // last: started once the rest is set
};

// Whether `fd` is a terminal a person watches, which can take a progress
// line back and show colour: a terminal whose TERM is not "dumb".
bool is_live_terminal(int fd);

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_PROGRESS_H_
