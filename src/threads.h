// The processors a run may use, and the rule for the threads it starts.
#ifndef NATJOIN_THREADS_H_
#define NATJOIN_THREADS_H_

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstddef>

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

}  // namespace natjoin

#endif  // NATJOIN_THREADS_H_
