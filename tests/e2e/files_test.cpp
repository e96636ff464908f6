// Runs the real natjoin binary on what the files and the machine do around
// a run: unreadable and unwritable paths, pipes, one path for both files,
// memory limits, standard input and output.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "queries.h"

extern char** environ;

namespace natjoin {
namespace {

using namespace e2e;

using testing::product_query;

TEST(Files, UnreadableQueryFailsOnItsJoinLine) {
  const scoped_dir work;
  for (const fs::path& query : {work / "missing", work / ""}) {
    SCOPED_TRACE(query);
    const outcome got = run_natjoin({query.string(), (work / "o").string()});
    EXPECT_EQ(got.out, "scanner: failed expect\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_FALSE(fs::exists(work / "o"));
  }
}

TEST(Files, UnwritableOutputIsReported) {
  const scoped_dir work;
  spit(work / "q", example_query);
  fs::create_directory(work / "dir");
  for (const std::string& output :
       {(work / "missing" / "o").string(), (work / "dir").string(), std::string("/dev/full")}) {
    SCOPED_TRACE(output);
    const outcome got = run_natjoin({(work / "q").string(), output});
    EXPECT_EQ(got.out, "driver: cannot write output file\n");
    EXPECT_EQ(got.status, 1);
  }
  EXPECT_FALSE(fs::exists(work / "missing"));
}

// Where the output cannot be written, the warnings of the names still come,
// and those of the steps, which would need the join counted to its end, do
// not: the join is not run again for them.
TEST(Files, FailedWriteWarnsOfNamesAlone) {
  const scoped_dir work;
  spit(work / "q", "join(a, b, c)\na(x int)\n1\n2\n\nb(y int)\n3\n");
  const outcome got = run_natjoin({(work / "q").string(), "/dev/full"});
  EXPECT_EQ(got.out, "driver: cannot write output file\n");
  EXPECT_THAT(got.err, ::testing::HasSubstr("no block defines 'c'"));
  EXPECT_THAT(got.err, ::testing::Not(::testing::HasSubstr("share no column")));
  const outcome written = run_natjoin({(work / "q").string(), (work / "o").string()});
  EXPECT_THAT(written.err, ::testing::HasSubstr("share no column"));
}

TEST(Files, QueryFromAPipeIsReadWhole) {
  const scoped_dir work;
  spit(work / "q", example_query);
  const std::string command = "cat '" + (work / "q").string() +
                              "' | '" NATJOIN_BINARY "' /dev/stdin '" + (work / "o").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(slurp(work / "o"), example_output);
}

TEST(Files, OutputOverTheQueryFileKeepsTheQuery) {
  const scoped_dir work;
  spit(work / "q", example_query);
  const outcome got = run_natjoin({(work / "q").string(), (work / "q").string()});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(slurp(work / "q"), example_output);
}

// 6M distinct keys, three apart (keys closer together take an index of 4
// bytes a value): an index whose slots grow to some 100 MB, after a query of
// 53 MB is read.
std::string large_index_query() {
  std::string query = "join(a, b)\na(k int)\n1\n\nb(k int)\n";
  query.reserve(query.size() + 54'000'000);
  for (int i = 0; i < 6'000'000; ++i) (query += std::to_string(3 * i)) += '\n';
  return query;
}

TEST(Files, RunningOutOfMemoryIsReported) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  const scoped_dir work;
  spit(work / "q", large_index_query());
  spit(work / "o", "untouched");
  const outcome got = run_natjoin({(work / "q").string(), (work / "o").string()}, 163840);
  EXPECT_EQ(got.out, "driver: out of memory\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err,
              ::testing::HasSubstr("natjoin: error: joining 'a' with 'b': the index of a join: "));
  EXPECT_TRUE(slurp(work / "o") == "untouched");  // not printed: it may be the whole output
}

// A cross product that the budget stops keeps its warning, the likely
// cause, and the budget's line names the step.
TEST(Files, CrossProductStoppedByTheBudgetIsStillWarnedOf) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  std::string query = "join(a, b, result)\na(x int)\n";
  for (int i = 0; i < 20000; ++i) query += std::to_string(i) + "\n";
  query += "\nb(y int)\n";
  for (int i = 0; i < 20000; ++i) query += std::to_string(i) + "\n";
  const scoped_dir work;
  spit(work / "q", query);
  const outcome got = run_natjoin({(work / "q").string(), (work / "o").string()}, 300L * 1024);
  EXPECT_EQ(got.out, "driver: out of memory\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err, ::testing::StartsWith("natjoin: " + (work / "q").string() +
                                             ":1:9: warning: 'a' and 'b' share no column: every "
                                             "pair of rows is joined, 400000000 rows\n"));
  EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: error: joining 'a' with 'b': "));
}

// What a fold holds does not grow with what its joins produce: 10,000 x
// 10,000 rows on one key, a hundred million joined rows, which the last
// step then joins into none.
TEST(Files, FoldHoldsNothingOfWhatItsJoinsProduce) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's memory would count in the peak";
#endif
  std::string query = "join(a, b, c)\na(k int, x int)\n";
  for (int i = 0; i < 10000; ++i) query += "1, " + std::to_string(i) + "\n";
  query += "\nb(k int, y int)\n";
  for (int i = 0; i < 10000; ++i) query += "1, " + std::to_string(i) + "\n";
  query += "\nc(k int)\n2\n";
  // The peak of natjoin alone, as GNU time forks it from its own small
  // process: a child this test spawns would count this process's pages,
  // which it shares until its exec, in its own peak.
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "GNU time is not installed";
  const scoped_dir work;
  spit(work / "q", query);
  const outcome got = run_natjoin({}, 0,
                                  {"/usr/bin/time", "-f", "%M", "-o", (work / "peak").string(),
                                   NATJOIN_BINARY, (work / "q").string(), (work / "o").string()});
  EXPECT_EQ(got.status, 0);
  EXPECT_THAT(slurp(work / "o").value_or(""),
              ::testing::EndsWith("\n\n\nresult(k int, x int, y int)\n"));
  EXPECT_LT(std::stol(slurp(work / "peak").value_or("0")), 64L * 1024)
      << "peak KiB";  // the query is 260 KB
}

// A memory control group of its own under the test's, with a limit; empty
// where none can be made (no rights, no memory controller).
class memory_group {
 public:
  explicit memory_group(std::uint64_t limit_bytes) {
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
      // "ID:CONTROLLERS:PATH": v1 names the memory controller, v2 has none.
      const std::size_t first = line.find(':');
      const std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      for (const auto& [root, limit_file] :
           {std::pair<std::string, const char*>{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
            {"/sys/fs/cgroup", "memory.max"},
            {"/sys/fs/cgroup/unified", "memory.max"}}) {
        const bool v1 = limit_file == std::string("memory.limit_in_bytes");
        if (v1 != (controllers.find("memory") != std::string::npos)) continue;
        if (!v1 && !controllers.empty()) continue;
        const fs::path dir = fs::path(root + path) / ("natjoin-e2e-" + std::to_string(::getpid()));
        std::error_code ignored;
        if (!fs::create_directory(dir, ignored)) continue;
        std::ofstream(dir / limit_file) << limit_bytes << std::flush;
        std::ifstream check(dir / limit_file);
        std::uint64_t set = 0;
        if (check >> set && set <= limit_bytes && set + (1 << 20) > limit_bytes) {
          dir_ = dir;
          return;
        }
        fs::remove(dir, ignored);
      }
    }
  }
  memory_group(const memory_group&) = delete;
  memory_group& operator=(const memory_group&) = delete;
  ~memory_group() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove(dir_, ignored);  // empty once its process is gone
  }
  // The command line that runs the rest of it in the group.
  std::vector<std::string> command() const {
    return {"/bin/sh", "-c", "echo $$ > \"$0\"/cgroup.procs && exec \"$@\"", dir_.string(),
            NATJOIN_BINARY};
  }
  bool made() const { return !dir_.empty(); }

 private:
  fs::path dir_;
};

// An address-space limit (ulimit -v) ends a run alike on one processor and
// on all the test may use: a run that fits on one fits on many, with the
// same output, and one that does not ends with the same line. Each thread
// of the C library's malloc would reserve 64 MiB of address space; natjoin's
// threads share one heap, and each takes a small stack.
TEST(Files, AddressSpaceLimitEndsAlikeOnAnyProcessorCount) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits";
#endif
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two processors";
  int first_cpu = 0;
  while (!CPU_ISSET(first_cpu, &mine)) ++first_cpu;
  const scoped_dir work;
  // 10 MB of query, three tables: read in parts, indexed, an output of
  // several pieces.
  std::string query = "join(orders, customers, regions)\n\norders(oid int, cust int, amount int)\n";
  for (int i = 0; i < 500'000; ++i) {
    query += std::to_string(i) + ", " + std::to_string(i * 7919LL % 50'000) + ", " +
             std::to_string(i % 1000) + "\n";
  }
  query += "\ncustomers(cust int, cname char(12), region int)\n";
  for (int i = 0; i < 50'000; ++i) {
    query +=
        std::to_string(i) + ", 'c" + std::to_string(i) + "', " + std::to_string(i % 100) + "\n";
  }
  query += "\nregions(region int, rname char(8))\n";
  for (int i = 0; i < 100; ++i) query += std::to_string(i) + ", 'r" + std::to_string(i) + "'\n";
  spit(work / "q", query);
  const auto run_under = [&](long kib, bool one_processor) {
    fs::remove(work / "o");
    const std::string cpus = one_processor ? std::to_string(first_cpu) : "0-1023";
    return run_natjoin(
        {(work / "q").string(), (work / "o").string()}, 0,
        {"/bin/sh", "-c",
         "ulimit -v " + std::to_string(kib) + " && exec taskset -c " + cpus + " \"$0\" \"$@\"",
         NATJOIN_BINARY});
  };
  // Where a run on one processor begins to fit, to a MiB.
  long fails = 16 << 10;
  long fits = 4 << 20;
  ASSERT_EQ(run_under(fits, true).status, 0);
  const std::optional<std::string> want = slurp(work / "o");
  while (fits - fails > 1024) {
    const long mid = (fails + fits) / 2;
    (run_under(mid, true).status == 0 ? fits : fails) = mid;
  }
  for (const long more : {16 << 10, 64 << 10, 200 << 10, 500 << 10}) {
    SCOPED_TRACE(std::to_string(fits + more) + " KiB");
    const outcome got = run_under(fits + more, false);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(slurp(work / "o") == want);  // compared, not printed: megabytes
  }
  const outcome one = run_under(fits - (16 << 10), true);
  const outcome all = run_under(fits - (16 << 10), false);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out, one.out);
}

// A join so far of 2^23 rows held for `result`, a row map for each of three
// tables, 96 MiB: a and b joined pair by pair, then c looked up by b's key.
// No level before the last has fewer rows, so a map for each is the fewest.
std::string held_join_of_three_query() {
  std::string query = "join(a, b, c, result)\n\na(a int)\n";
  for (int i = 0; i < 4096; ++i) query += std::to_string(i) + "\n";
  query += "\nb(b int)\n";
  for (int i = 0; i < 2048; ++i) query += std::to_string(i) + "\n";
  query += "\nc(b int, c int)\n";
  for (int i = 0; i < 2048; ++i) query += std::to_string(i) + ", " + std::to_string(i) + "\n";
  return query;
}

// Under a control group's memory limit, a join that does not fit ends with
// the line for memory, never with the kernel's kill, and one that fits
// runs: an index whose slots pass the limit, and a join so far held for
// `result` of which one row map would fit and three do not, counted whole.
TEST(Files, MemoryLimitOfAControlGroupIsKept) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's memory would count against the limit";
#endif
  const struct {
    const char* name;
    std::string query;
    std::uint64_t refused_mib, fits_mib;
    const char* refusal;  // what standard error says of the refusal
  } cases[] = {
      {"index", large_index_query(), 150, 300, "the index of a join: "},
      {"join so far", held_join_of_three_query(), 100, 600, "the join so far: 96 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "q", c.query);
    for (const std::uint64_t limit_mib : {c.refused_mib, c.fits_mib}) {
      SCOPED_TRACE(limit_mib);
      const bool refused = limit_mib == c.refused_mib;
      const memory_group group(limit_mib << 20);
      if (!group.made()) GTEST_SKIP() << "no memory control group can be made here";
      spit(work / "o", "untouched");
      const outcome got =
          run_natjoin({(work / "q").string(), (work / "o").string()}, 0, group.command());
      EXPECT_EQ(got.out, refused ? "driver: out of memory\n" : "");
      EXPECT_EQ(got.status, refused ? 1 : 0);
      if (refused) {
        EXPECT_THAT(got.err, ::testing::HasSubstr(c.refusal));
        EXPECT_TRUE(slurp(work / "o") == "untouched");  // not printed: it may be the whole output
      }
    }
  }
}

// "-" is standard input as the query and standard output as the output, in
// a pipe or redirected to files; a file named "-" is reached as "./-", and
// one beside the run is not read for "-".
TEST(Files, DashIsStandardInputAndOutput) {
  const struct {
    const char* name;
    const char* script;
    const char* output;
  } cases[] = {
      {"both redirected", "exec \"$N\" - - < q > out", "out"},
      {"in a pipe", "cat q | \"$N\" - - | cat > out", "out"},
      {"query from a pipe", "cat q | \"$N\" - out", "out"},
      {"output redirected", "exec \"$N\" q - > out", "out"},
      {"a file named -", "exec \"$N\" q ./-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "q", example_query);
    if (std::string_view(c.output) != "-") spit(work / "-", "join(x, y)\n");
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(slurp(work / c.output), example_output);
  }
  // The error line keeps its place and meaning, whatever the output is.
  const scoped_dir work;
  const outcome failed = run_script(work / "", "echo 'join(a' | \"$N\" - -");
  EXPECT_EQ(failed.out, "scanner: failed expect\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, ::testing::HasSubstr("/dev/stdin:1:7: error: "));
}

TEST(Files, ErrorsUnderAnyMemoryLimitPrintTheirLine) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits";
#endif
  // From limits too small to start the program at all (status 127, from
  // the loader) up: an input error prints its line, or the line for memory,
  // and never aborts.
  const scoped_dir work;
  spit(work / "q", "join(a, b)\na(x int)\nfoo\n");
  int started = 0;
  for (long kib = 3000; kib <= 9000; kib += 100) {
    SCOPED_TRACE(kib);
    const outcome got = run_natjoin({(work / "q").string(), (work / "o").string()}, kib);
    if (got.status == 127) continue;
    ++started;
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.out == "read_table: syntax error\n" || got.out == "driver: out of memory\n")
        << got.out;
    EXPECT_FALSE(fs::exists(work / "o"));
  }
  EXPECT_GT(started, 0);
}

TEST(Files, BundledExample) {
  const scoped_dir work;
  const fs::path examples = NATJOIN_EXAMPLES;
  const outcome got = run_natjoin({(examples / "company.txt").string(), (work / "o").string()});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(slurp(work / "o"), slurp(examples / "company.out.txt"));
}

}  // namespace
}  // namespace natjoin
