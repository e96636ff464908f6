// What natjoin does with the signals that can end a run while it writes.
//
// The output is written to a temporary file and put in place when complete
// (output_file.h). While it is being written, the file is "armed": every
// signal that ends a process and can be caught (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
// SIGPIPE) undoes what the run has done to the disk and then ends the
// process by the same signal, so the caller sees the usual status (128 + N)
// and finds the output as it was. A signal that was ignored when natjoin
// started (as SIGINT is in a script's background job) stays ignored.
// SIGKILL cannot be caught: the temporary file it leaves is removed by a
// later run (output_file.h).
//
// The armed files are the one piece of process-wide state in natjoin: a
// signal handler has nothing else to reach them through.
#ifndef NATJOIN_OUTPUT_SIGNALS_H_
#define NATJOIN_OUTPUT_SIGNALS_H_

#include <signal.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>

namespace natjoin {

// A file-size limit makes a write fail (EFBIG) instead of killing the
// process, so that the run ends with its error line and removes its
// temporary file.
void ignore_file_size_signal();

// What a terminating signal does for one output, in this order: cuts
// `restore_fd` back to `restore_length` (a query that is its own output),
// then removes the temporary file `name` in the directory `dir`, or, with
// `keep` set, renames it to `kept_name` and writes `kept_note` (or, when the
// rename fails, `temp_note`) to standard error.
// Changed only under a signal_block, while armed or before.
struct armed_file {
  int dir = -1;
  const char* name = nullptr;
  volatile std::sig_atomic_t keep = 0;
  const char* kept_name = nullptr;
  const char* kept_note = nullptr;
  std::size_t kept_note_size = 0;
  const char* temp_note = nullptr;
  std::size_t temp_note_size = 0;
  volatile int restore_fd = -1;
  volatile off_t restore_length = 0;
};

// Holds the terminating signals back for its lifetime; one that arrives
// meanwhile is delivered when the block ends, unless keep() was called.
// Creating and arming, or renaming and disarming, the temporary file happen
// under a block, so that no signal falls between the two steps.
class signal_block {
 public:
  signal_block();
  signal_block(const signal_block&) = delete;
  signal_block& operator=(const signal_block&) = delete;
  ~signal_block();

  // The signals stay blocked after the block ends, to the end of the
  // process: the output is in place, and the run has succeeded whatever
  // arrives now.
  void keep() { kept_ = true; }

 private:
  sigset_t saved_;
  bool kept_ = false;
};

// Arms `file`, installing the handlers the first time. Returns false when
// as many files are armed as the handler can hold (then nothing changes).
// Requires: a signal_block is held, and `file` stays valid until disarmed.
bool arm(armed_file& file);
void disarm(const armed_file& file);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_SIGNALS_H_
