// How much memory a run may use, so that a join too large for the machine
// ends in "driver: out of memory" instead of a kill by the kernel.
//
// The budget is the least of: the address-space and data limits of the
// process (RLIMIT_AS, RLIMIT_DATA), the memory limit of its control group
// (v2 memory.max, or v1 memory.limit_in_bytes, of its group and those
// above it), and 85 % of the physical memory. The first two bound the
// process's virtual size, the others its resident size. What a join builds
// is checked, as it is taken (its indexes, a join so far that is held);
// everything else is in proportion to the query, which is already in
// memory.
#ifndef NATJOIN_SYS_MEMORY_BUDGET_H_
#define NATJOIN_SYS_MEMORY_BUDGET_H_

#include <cstdint>
#include <limits>

namespace natjoin {

inline constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// The limits a budget is drawn from, in bytes; no_limit where there is none.
struct memory_limits {
  std::uint64_t address_space = no_limit;  // RLIMIT_AS
  std::uint64_t data = no_limit;           // RLIMIT_DATA
  std::uint64_t group = no_limit;          // the control group's limit
  std::uint64_t physical = no_limit;       // the machine's memory
};

// What the process uses now, in bytes.
struct memory_use {
  std::uint64_t virtual_size = 0;
  std::uint64_t resident = 0;
};

class memory_budget {
 public:
  explicit memory_budget(const memory_limits& limits);

  // The limits of this process on this machine.
  static memory_budget from_system();

  std::uint64_t virtual_limit() const { return virtual_limit_; }
  std::uint64_t resident_limit() const { return resident_limit_; }

  // Whether `bytes` more fit beside `use`.
  bool fits(std::uint64_t bytes, const memory_use& use) const;

  // Throws std::bad_alloc (too_large, naming `what` and its size) unless
  // `bytes` more fit beside what the process uses now, with room left for
  // the blocks that pass unlooked at: those below a 64th of the budget and
  // below 64 MiB, whose looking would cost a read of the process's status
  // each. The room is an eighth of the budget, at most 64 MiB.
  void require(std::uint64_t bytes, const char* what = "memory") const;

 private:
  std::uint64_t virtual_limit_;
  std::uint64_t resident_limit_;
};

}  // namespace natjoin

#endif  // NATJOIN_SYS_MEMORY_BUDGET_H_
