#include "sys/memory_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <new>
#include <span>
#include <string_view>

#include "sys/error.h"
#include "sys/io.h"

namespace natjoin {
namespace {

std::uint64_t rlimit_of(int resource) {
  struct rlimit limit {};
  // A limit that cannot be read counts as none.
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return no_limit;
  return limit.rlim_cur;
}

// Reads a small file into `buffer`, without allocating: the budget is
// drawn before anything else, and even when memory is short.
std::string_view read_small(const char* path, std::span<char> buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  int error = 0;
  const std::size_t used = read_up_to(fd, buffer.data(), buffer.size(), error);
  ::close(fd);
  return {buffer.data(), used};
}

// The leading decimal number of `text`; no_limit for "max", a huge number,
// or no number at all.
std::uint64_t number_in(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "536870912\n" gives 536870912, as parsing stops at the line feed. Empty text, as from a file
  // that would not open, fails to parse and so means no limit. The cut at 2^62 catches version 1
  // control groups, which show "unlimited" as a number just below 2^63.
  if (failure != std::errc{} || value >= (std::uint64_t{1} << 62)) return no_limit;
  return value;
}

// The least limit of `file` in the group at `group` and every group above.
std::uint64_t least_up_the_tree(std::string_view root, std::string_view group,
                                std::string_view file) {
  std::uint64_t least = no_limit;
  for (;;) {
    char path[8192];
    char content[64];
    const int n = std::snprintf(path, sizeof path, "%.*s%.*s/%.*s", static_cast<int>(root.size()),
                                root.data(), static_cast<int>(group.size()), group.data(),
                                static_cast<int>(file.size()), file.data());
    // snprintf returns the length it needed, so a path that was cut short is skipped, while the
    // groups above it are still read.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof path) {
      least = std::min(least, number_in(read_small(path, content)));
    }
    // "/a/b" is followed by "/a" and then by the empty group, which is the root itself; the root
    // is read before the loop ends.
    if (group.empty() || group == "/") return least;
    group = group.substr(0, group.rfind('/'));
  }
}

// Finds the least memory limit over the control groups the process belongs to, taking each line of
// /proc/self/cgroup in turn.
std::uint64_t group_limit() {
  char buffer[8192];
  std::string_view text = read_small("/proc/self/cgroup", buffer);
  std::uint64_t least = no_limit;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    // "ID:CONTROLLERS:PATH": v2 has ID 0 and no controllers.
    const std::size_t first = line.find(':');
    // Only the first two colons split the line, so a path may hold more of them. Without a first
    // colon this search starts again at 0 and also finds none.
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    bool memory = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      // Whole names are compared: "4:cpu,memory:/a" matches at its second controller.
      memory = memory || rest.substr(0, comma) == "memory";
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    if (controllers.empty()) {
      // Mounted alone, or beside v1 controllers as "unified".
      least = std::min(least, least_up_the_tree("/sys/fs/cgroup", path, "memory.max"));
      // Both places are tried, since a file that is absent reads as no limit.
      least = std::min(least, least_up_the_tree("/sys/fs/cgroup/unified", path, "memory.max"));
    } else if (memory) {
      least = std::min(least,
                       least_up_the_tree("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
    }
  }
  return least;
}

memory_use current_use() {
  char buffer[256];
  const std::string_view text = read_small("/proc/self/statm", buffer);
  // "SIZE RESIDENT ...", in pages.
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  const char* end = text.data() + text.size();
  const auto first = std::from_chars(text.data(), end, size);
  // The + 1 steps over the space. With 4096-byte pages, "2500 700" gives 10,240,000 bytes of size
  // and 2,867,200 resident. If the file cannot be read, both stay 0.
  if (first.ptr < end) std::from_chars(first.ptr + 1, end, resident);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return {size * page, resident * page};
}

}  // namespace

// Takes 85% of physical memory, dividing before multiplying so that the product cannot overflow;
// `no_limit` is passed through unscaled, or it would turn into a finite bound.
memory_budget::memory_budget(const memory_limits& limits)
    : virtual_limit_(std::min(limits.address_space, limits.data)),
      resident_limit_(std::min(
          limits.group, limits.physical == no_limit ? no_limit : limits.physical / 20 * 17)) {}

memory_budget memory_budget::from_system() {
  memory_limits limits;
  limits.address_space = rlimit_of(RLIMIT_AS);
  limits.data = rlimit_of(RLIMIT_DATA);
  limits.group = group_limit();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot tell; `physical` then keeps its default.
  if (pages > 0 && page > 0) {
    limits.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }
  return memory_budget(limits);
}

bool memory_budget::fits(std::uint64_t bytes, const memory_use& use) const {
  const auto within = [bytes](std::uint64_t used, std::uint64_t limit) {
    // Subtracting only once `used <= limit` holds avoids the wrap that `used + bytes` could have.
    // With limit 1000 and 900 used, 100 fits and 101 does not; with 1001 used, not even 0 fits.
    return limit == no_limit || (used <= limit && bytes <= limit - used);
  };
  return within(use.virtual_size, virtual_limit_) && within(use.resident, resident_limit_);
}

void memory_budget::require(std::uint64_t bytes, const char* what) const {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  const std::uint64_t limit = std::min(virtual_limit_, resident_limit_);
  // Blocks under a 64th of the budget, and under 64 MiB, are taken unasked;
  // a block asked for must leave an eighth of the budget, at most 64 MiB,
  // for them. Under a limit near what the run needs, the blocks that follow
  // an asked one would otherwise pass the limit unasked, and the kernel
  // would end the run.
  if (bytes < std::min(64 * mib, limit / 64)) return;
  const std::uint64_t unasked = std::min(64 * mib, limit / 8);
  const memory_use use = current_use();
  if (fits(bytes > no_limit - unasked ? no_limit : bytes + unasked, use)) return;
  throw too_large(
      "%s: %llu MiB, with the %llu MiB in use and %llu MiB kept for smaller blocks, pass the %llu "
      "MiB this run may use",
      what, static_cast<unsigned long long>(bytes / mib + (bytes % mib != 0 ? 1 : 0)),
      static_cast<unsigned long long>(use.resident / mib),
      static_cast<unsigned long long>(unasked / mib), static_cast<unsigned long long>(limit / mib));
}

}  // namespace natjoin
