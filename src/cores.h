// How many processors this run may use.
#ifndef NATJOIN_CORES_H_
#define NATJOIN_CORES_H_

#include <sched.h>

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

}  // namespace natjoin

#endif  // NATJOIN_CORES_H_
