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
// later run, and the backup of a file written in place is put back by one
// (output_file.h, backup.h).
//
// The armed files are the one piece of process-wide state in natjoin: a
// signal handler has nothing else to reach them through.
#ifndef NATJOIN_OUTPUT_SIGNALS_H_
#define NATJOIN_OUTPUT_SIGNALS_H_

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstddef>

#include "output/backup.h"
#include "sys/signal_mask.h"

namespace natjoin {

// A file-size limit makes a write fail (EFBIG) instead of killing the
// process, so that the run ends with its error line and removes its
// temporary file.
void ignore_file_size_signal();

// What a terminating signal does for one output, in this order: where
// `restoring` is set, puts the old bytes of a file written in place back
// (`restore`, backup.h) and removes the backup `backup_name`; then removes
// the temporary file `name`, both in the directory `dir`, and the file's
// mark. Should the old
// bytes not go back, both files stay, under the visible names `kept_name`
// and `kept_backup_name` where they can be renamed, and standard error
// gets "natjoin: ", `damaged_note`, then the complete output's path, `backup_note`, the
// backup's path and a line feed (each name in `dir_path`).
// Changed only under a signal_block, while armed or before.
struct armed_file {
  int dir = -1;
  const char* name = nullptr;
  std::sig_atomic_t restoring = 0;
  restore_plan restore;
  // Whether restore.target carries the mark of an in-place write (backup.h),
  // to be removed with the backup.
  std::sig_atomic_t marked = 0;
  // Where set, a file cut back only when it is restore.length and *written
  // bytes long: else another program wrote after this run, and standard
  // error gets "natjoin: " and `mixed_note`.
  const std::atomic<off_t>* written = nullptr;
  const char* mixed_note = nullptr;
  const char* backup_name = nullptr;
  const char* kept_name = nullptr;
  const char* kept_backup_name = nullptr;
  const char* dir_path = nullptr;
  const char* damaged_note = nullptr;
  const char* backup_note = nullptr;
};

// Holds the terminating signals back for its lifetime; one that arrives
// meanwhile is delivered when the block ends, unless keep() was called.
// Creating and arming, or renaming and disarming, the temporary file happen
// under a block, so that no signal falls between the two steps.
class signal_block {
 public:
  signal_block();

  // The signals stay blocked after the block ends, to the end of the
  // process: the output is in place, and the run has succeeded whatever
  // arrives now.
  void keep() { block_.keep(); }

 private:
  signals_blocked block_;
};

// Arms `file`, installing the handlers the first time. Returns false when
// as many files are armed as the handler can hold (then nothing changes).
// Requires: a signal_block is held, and `file` stays valid until disarmed.
bool arm(armed_file& file);
void disarm(const armed_file& file);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_SIGNALS_H_
