// Runs natjoin in-process with the k-th allocation failing, for every k up to
// the number of allocations the run makes. Every run must end either with
// the exact output and status 0 (the failure came after the output was in
// place, or after the run's last allocation) or with "driver: out of
// memory", status 1 and the output file as it was; and under LeakSanitizer
// nothing may leak.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <streambuf>
#include <string>

#include "driver/run.h"
#include "files.h"

namespace {

// The allocation hook: counts allocations while armed, and fails the one
// whose number is `fail_at`.
long armed_count = -1;  // -1: not counting
long fail_at = 0;
bool failed = false;

void* allocate(std::size_t size) {
  if (armed_count >= 0 && ++armed_count == fail_at) {
    failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace natjoin {
namespace {

namespace fs = std::filesystem;

// An output stream over a fixed buffer: printing the message allocates
// nothing.
class fixed_buf : public std::streambuf {
 public:
  fixed_buf() { setp(data_, data_ + sizeof data_); }
  std::string text() const { return std::string(pbase(), pptr()); }

 private:
  char data_[256];
};

// The output's bytes; empty where there is none.
std::string slurp(const fs::path& path) { return testing::slurp(path).value_or(""); }

struct outcome {
  int status;
  std::string message;
  std::string output;
};

outcome run_failing_at(long k, const fs::path& query, const fs::path& output) {
  std::ofstream(output, std::ios::binary) << "untouched";
  const std::string q = query.string();
  const std::string o = output.string();
  const char* const args[] = {"natjoin", q.c_str(), o.c_str()};
  fixed_buf buf;
  std::ostream out(&buf);
  fail_at = k;
  failed = false;
  armed_count = 0;
  fixed_buf err_buf;
  std::ostream err(&err_buf);
  const int status = run(args, out, err);
  armed_count = -1;
  return {status, buf.text(), slurp(output)};
}

class AllocationFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(AllocationFailure, EveryFailureIsReportedCleanly) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-alloc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path query = dir / "query";
  const fs::path output = dir / "output";
  std::ofstream(query, std::ios::binary) << GetParam();

  const outcome clean = run_failing_at(0, query, output);
  long points = 0;
  for (long k = 1;; ++k) {
    const outcome got = run_failing_at(k, query, output);
    if (!failed) {
      points = k - 1;
      EXPECT_EQ(got.status, clean.status);
      EXPECT_EQ(got.message, clean.message);
      EXPECT_EQ(got.output, clean.output);
      break;
    }
    SCOPED_TRACE("allocation " + std::to_string(k));
    if (got.status == 0) {
      // Failed after the output was in place: the run has succeeded, and
      // only what standard error would add is lost.
      ASSERT_EQ(got.message, clean.message);
      ASSERT_EQ(got.output, clean.output);
      continue;
    }
    ASSERT_EQ(got.status, 1);
    ASSERT_EQ(got.message, "driver: out of memory\n");
    ASSERT_EQ(got.output, "untouched");
  }
  EXPECT_GT(points, 10);
  std::printf("%ld allocation failure points\n", points);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AllocationFailure,
    ::testing::Values(
        // Loading several tables, joining two.
        "join(emp, dept)\n\nemp(name char(8), dept int)\n'ann', 10\n'bob', 20\n\n"
        "dept(dept int, title char(12))\n10, 'sales'\n20, 'research'\n\nother(x int)\n1\n",
        // A fold of three, with repeated keys and a row map to compose.
        "join(a, b, c)\na(k int, x char(2))\n1, 'p'\n2, 'q'\n1, 'r'\n\n"
        "b(k int, m int)\n1, 7\n1, 8\n2, 9\n\nc(m int, s char(3))\n7, 'u'\n9, 'v'\n9, 'w'\n",
        // An error after two good blocks, and one in the fold.
        "join(a, b)\na(x int)\n1\n\nb(y int)\n2\n\nc(z int)\n'3'\n",
        "join(a, b)\na(k int)\n1\n\nb(k char(1))\n'1'\n",
        // A single name and CR LF line ends.
        "join(t)\r\nt(s char(3), n int)\r\n'it's', 0\r\n"));

}  // namespace
}  // namespace natjoin
