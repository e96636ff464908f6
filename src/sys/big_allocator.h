// An allocator for the large arrays of a run: column values, row maps and
// the query text.
//
// Large blocks come straight from mmap and are marked for transparent huge
// pages. A run touches every page of these arrays once; with 4 KiB pages the
// page faults alone cost more than the parsing (each fault is a trap into the
// kernel), while a 2 MiB page costs one fault for 512 of them. Blocks too
// small for a huge page are populated up front instead, in one call rather
// than a fault a page, which serves tables of many columns (wide; figures in
// doc/performance.md). Larger blocks are left to fault, so that room reserved
// and never written takes no memory. Small blocks use the ordinary heap.
//
// Elements are default-initialised, not value-initialised: resize() leaves
// new chars and integers unwritten, for arrays that are filled right after.
#ifndef NATJOIN_SYS_BIG_ALLOCATOR_H_
#define NATJOIN_SYS_BIG_ALLOCATOR_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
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
    void* block = map(bytes);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Advice only: a kernel that refuses either leaves the pages to faults.
    // The advice covers the whole mapping: a block's last huge page would
    // otherwise straddle the end of the advice and take its pages 4 KiB at
    // a time. All but a last huge page that the block fills less than a
    // quarter of: that one would hold up to 2 MiB for a few pages' bytes,
    // and takes its few pages one by one instead.
    ::madvise(block, advised_length(bytes), MADV_HUGEPAGE);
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
      ::munmap(p, mapped_length(bytes));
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
  // Maps `bytes`; from a huge page's size on, at a huge page's boundary, so
  // that a block written to k bytes takes the fewest huge pages that hold k
  // bytes. (Unaligned, its huge pages would sit at an offset and the first
  // write past them could take one more.)
  static void* map(std::size_t bytes) {
    constexpr int protection = PROT_READ | PROT_WRITE;
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (bytes < huge_page) return ::mmap(nullptr, bytes, protection, flags, -1, 0);
    // Map a huge page more than the block's length, then unmap what lies
    // before the first boundary and after the block.
    const std::size_t length = mapped_length(bytes);
    void* wide = ::mmap(nullptr, length + huge_page, protection, flags, -1, 0);
    if (wide == MAP_FAILED) return wide;
    auto* const first = static_cast<char*>(wide);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(first) % huge_page;
    const std::size_t head = misalignment == 0 ? 0 : huge_page - misalignment;
    if (head > 0) ::munmap(first, head);
    ::munmap(first + head + length, huge_page - head);
    return first + head;
  }

  // The length of the mapping behind a block of `bytes`: whole huge pages
  // from a huge page's size on.
  static std::size_t mapped_length(std::size_t bytes) {
    return bytes < huge_page ? bytes : (bytes + huge_page - 1) / huge_page * huge_page;
  }

  // The part of a block's mapping advised to take huge pages.
  static std::size_t advised_length(std::size_t bytes) {
    const std::size_t tail = bytes % huge_page;
    if (bytes < huge_page || tail == 0 || tail >= huge_page / 4) return mapped_length(bytes);
    return bytes - tail;
  }

  static constexpr std::size_t huge_page = std::size_t{2} << 20;
  static constexpr std::size_t mmap_threshold = std::size_t{64} << 10;
  static constexpr std::size_t max_elements = static_cast<std::size_t>(-1) / 2 / sizeof(T);
};

template <class T>
using big_vector = std::vector<T, big_allocator<T>>;

}  // namespace natjoin

#endif  // NATJOIN_SYS_BIG_ALLOCATOR_H_
