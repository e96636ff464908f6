// The processors a run may use, and the rule for the threads it starts.
#ifndef NATJOIN_SYS_THREADS_H_
#define NATJOIN_SYS_THREADS_H_

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

namespace natjoin {

// The processors the process may run on (its affinity mask, which taskset
// and cgroup cpusets narrow), at least 1.
inline std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

// Blocks every signal in the calling thread for its lifetime. A thread
// started meanwhile inherits the block and keeps it, so that signals reach
// the main thread alone: the threads natjoin starts are started under one.
class all_signals_blocked {
 public:
  all_signals_blocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  all_signals_blocked(const all_signals_blocked&) = delete;
  all_signals_blocked& operator=(const all_signals_blocked&) = delete;
  ~all_signals_blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// Runs `beside` on a thread of its own while the calling thread runs `here`,
// and returns once both are done; when no thread can be started, runs one
// after the other. An exception from either is rethrown once both are done,
// that of `here` first: callers that split work in order (`here` the first
// part) thus report the first failure in that order.
template <class Here, class Beside>
void run_both(Here&& here, Beside&& beside) {
  std::exception_ptr beside_failed;
  const auto guarded = [&] {
    try {
      beside();
    } catch (...) {
      beside_failed = std::current_exception();
    }
  };
  std::jthread helper;
  {
    const all_signals_blocked block;
    try {
      helper = std::jthread(guarded);
    } catch (const std::system_error&) {  // no thread: `beside` runs after `here`
    }
  }
  here();  // on an exception, `helper` joins as it goes
  if (helper.joinable()) {
    helper.join();
  } else {
    guarded();
  }
  if (beside_failed) std::rethrow_exception(beside_failed);
}

}  // namespace natjoin

#endif  // NATJOIN_SYS_THREADS_H_
