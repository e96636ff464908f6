// The processors a run may use, and the one way it starts threads to share
// work among them.
#ifndef NATJOIN_SYS_THREADS_H_
#define NATJOIN_SYS_THREADS_H_

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "sys/signal_mask.h"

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

// The stack of each thread natjoin starts.
inline constexpr std::size_t thread_stack_bytes = std::size_t{256} << 10;

// Makes the threads started from here on cost little address space, which
// an address-space limit (ulimit -v) counts whole, so that a run ends alike
// on one processor and on many under it:
// - a stack of thread_stack_bytes, not the system's 8 MiB: the code they
//   run is shallow;
// - the process's one malloc heap, where the C library would reserve 64 MiB
//   of address space for each thread that allocates (natjoin's large blocks
//   are its own mappings, big_allocator.h: the heap serves small ones).
// Advice only: where either cannot be set, threads take the default.
inline void keep_threads_small() {
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, thread_stack_bytes) == 0) {
    pthread_setattr_default_np(&attributes);
  }
  pthread_attr_destroy(&attributes);
}

// Blocks every signal in the calling thread for its lifetime. A thread
// started meanwhile inherits the block and keeps it, so that signals reach
// the main thread alone: the threads natjoin starts are started under one.
class all_signals_blocked {
 public:
  all_signals_blocked() : block_(every_signal()) {}

 private:
  signals_blocked block_;
};

// Runs part(0) to part(count - 1) at once: part 0 on the calling thread,
// each other on a thread of its own, started under all_signals_blocked; a
// part that gets no thread (none can be started) runs on the calling
// thread after its own. Returns once every part is done. An exception from
// a part is rethrown then, that of the first part in order: callers that
// split work in order thus report the first failure in that order. Every
// phase that shares its work among processors goes through here.
template <class Part>
void run_parts(std::size_t count, Part&& part) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failed(count);
  const auto guarded = [&](std::size_t k) {
    try {
      part(k);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  std::vector<std::jthread> helpers;
  {
    const all_signals_blocked block;
    try {
      helpers.reserve(count - 1);
      for (std::size_t k = 1; k < count; ++k) helpers.emplace_back(guarded, k);
    } catch (const std::exception&) {  // fewer threads: the rest run here
    }
  }
  const std::size_t started = helpers.size();
  guarded(0);
  for (std::size_t k = started + 1; k < count; ++k) guarded(k);
  helpers.clear();  // joins
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

// Where part `k` of `parts` even parts of [0, `size`) starts: part k holds
// [part_start(size, k, parts), part_start(size, k + 1, parts)).
inline std::size_t part_start(std::size_t size, std::size_t k, std::size_t parts) {
  return size * k / parts;
}

// Runs part(k, first, last) for the `parts` even ranges [first, last) of
// [from, to), as run_parts runs its parts.
template <class Part>
void run_ranges(std::size_t from, std::size_t to, std::size_t parts, Part&& part) {
  run_parts(parts, [&](std::size_t k) {
    part(k, from + part_start(to - from, k, parts), from + part_start(to - from, k + 1, parts));
  });
}

// Starts `work` on a thread that runs beside the caller's until joined (the
// copy of the query, the progress line), under all_signals_blocked.
// Throws std::system_error when no thread can be started.
template <class Work>
std::thread start_beside(Work&& work) {
  const all_signals_blocked block;
  return std::thread(std::forward<Work>(work));
}

// The parts that `size` units of work make for `threads` processors, each
// part `least` units at least: one where the work is too small to share.
inline std::size_t parts_for(std::size_t size, std::size_t least, std::size_t threads) {
  return std::max<std::size_t>(1, std::min(threads, size / std::max<std::size_t>(1, least)));
}

}  // namespace natjoin

#endif  // NATJOIN_SYS_THREADS_H_
