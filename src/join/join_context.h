// What a fold needs beyond its tables.
#ifndef NATJOIN_JOIN_JOIN_CONTEXT_H_
#define NATJOIN_JOIN_JOIN_CONTEXT_H_

#include <cstddef>

#include "join/key_hash.h"
#include "sys/memory_budget.h"

namespace natjoin {

// The run's hash key, its memory
// budget and the threads it may use.
struct join_context {
  key_hasher hasher;
  memory_budget budget;
  std::size_t threads = 1;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_JOIN_CONTEXT_H_
