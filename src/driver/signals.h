// What natjoin does with the signals that can end a run while it writes.
//
// The output file is written to a temporary file beside it and renamed into
// place when complete. While the temporary file exists it is "armed": SIGINT,
// SIGTERM and SIGHUP remove it and then end the process by the same signal,
// so the caller sees the usual status (130, 143, 129) and finds the output
// as it was. A signal that was ignored when natjoin started (as SIGINT is in
// a script's background job) stays ignored. SIGKILL cannot be caught: after
// it the old output is intact and the temporary file may remain.
//
// The armed path is the one piece of process-wide state in natjoin: a signal
// handler has nothing else to reach it through.
#ifndef NATJOIN_DRIVER_SIGNALS_H_
#define NATJOIN_DRIVER_SIGNALS_H_

#include <signal.h>

namespace natjoin {

// A file-size limit makes a write fail (EFBIG) instead of killing the
// process, so that the run ends with its error line and removes its
// temporary file.
void ignore_file_size_signal();

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime; one that arrives
// meanwhile is delivered when the block ends. Creating and arming, or
// renaming and disarming, the temporary file happen under a block, so that
// no signal falls between the two steps.
class signal_block {
 public:
  signal_block();
  signal_block(const signal_block&) = delete;
  signal_block& operator=(const signal_block&) = delete;
  ~signal_block();

 private:
  sigset_t saved_;
};

// Arms removal of `path` on the signals above, installing their handlers the
// first time. Requires: `path` stays valid until disarm_removal().
void arm_removal(const char* path);
void disarm_removal();

}  // namespace natjoin

#endif  // NATJOIN_DRIVER_SIGNALS_H_
