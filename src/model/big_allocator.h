// An allocator for the large arrays of a run: column values, row maps and
// the query text.
//
// Large blocks come straight from mmap and are marked for transparent huge
// pages. A run touches every page of these arrays once; with 4 KiB pages the
// page faults alone cost more than the parsing (each fault is a trap into the
// kernel), while a 2 MiB page costs one fault for 512 of them. Blocks too
// small for a huge page are populated up front instead, in one call rather
// than a fault a page: on the wide workload (twenty columns of 200k and 20k
// rows) that took 4,096 faults down to about 600 and the run from 200 to
// 140 ms (median of 11). Larger blocks are left to fault, so that room reserved
// and never written (a join reserves one pair per left row until it knows
// better) takes no memory. Small blocks use the ordinary heap.
//
// Elements are default-initialised, not value-initialised: resize() leaves
// new chars and integers unwritten, for arrays that are filled right after.
#ifndef NATJOIN_MODEL_BIG_ALLOCATOR_H_
#define NATJOIN_MODEL_BIG_ALLOCATOR_H_

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace natjoin {

template <class T>
class big_allocator {
 public:
  using value_type = T;

  big_allocator() noexcept = default;
  template <class U>
  big_allocator(const big_allocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    if (n > max_elements) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < mmap_threshold) return static_cast<T*>(::operator new(bytes));
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Advice only: a kernel that refuses either leaves the pages to faults.
    ::madvise(block, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE  // Linux 5.14 on
    if (bytes < huge_page) ::madvise(block, bytes, MADV_POPULATE_WRITE);
#endif
    return static_cast<T*>(block);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < mmap_threshold) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }

  friend bool operator==(const big_allocator&, const big_allocator&) noexcept { return true; }

 private:
  static constexpr std::size_t huge_page = std::size_t{2} << 20;
  static constexpr std::size_t mmap_threshold = std::size_t{64} << 10;
  static constexpr std::size_t max_elements = static_cast<std::size_t>(-1) / 2 / sizeof(T);
};

template <class T>
using big_vector = std::vector<T, big_allocator<T>>;

}  // namespace natjoin

#endif  // NATJOIN_MODEL_BIG_ALLOCATOR_H_
