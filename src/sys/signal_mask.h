// A set of signals held back in the calling thread for a scope: one that
// arrives meanwhile is delivered when the scope ends, unless keep() was
// called.
#ifndef NATJOIN_SYS_SIGNAL_MASK_H_
#define NATJOIN_SYS_SIGNAL_MASK_H_

#include <pthread.h>
#include <signal.h>

namespace natjoin {

class signals_blocked {
 public:
  explicit signals_blocked(const sigset_t& signals) {
    pthread_sigmask(SIG_BLOCK, &signals, &saved_);
  }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;
  ~signals_blocked() {
    if (!kept_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

  // The signals stay blocked after the scope, to the end of the thread.
  void keep() { kept_ = true; }

 private:
  sigset_t saved_;
  bool kept_ = false;
};

// Every signal that can wait, as a set: all but those of a fault (SIGBUS,
// SIGSEGV, SIGFPE, SIGILL), which come to the thread that faults and, were
// they blocked, would end the process at once instead of reaching its
// handler (a page of the mapped query that its file no longer holds,
// sys/leased_map.h).
inline sigset_t every_signal() {
  sigset_t all;
  sigfillset(&all);
  for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
  return all;
}

}  // namespace natjoin

#endif  // NATJOIN_SYS_SIGNAL_MASK_H_
