// Runs the real natjoin binary on the query files under cases/ and on the
// situations that need more than a query file (arguments, unwritable
// outputs, one path for both files).
//
// A case is a directory: `query` (the query file), `stdout` and `status`
// (what natjoin prints and returns), and `output` (the expected output file)
// or no `output` when the run must not create or touch one; with a `stderr`
// file, what natjoin explains on standard error, compared exactly (natjoin
// runs in the case's directory on "query" and "output").
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(NATJOIN_CASES)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class QueryFile : public ::testing::TestWithParam<std::string> {};

TEST_P(QueryFile, GivesTheExpectedOutputMessageAndStatus) {
  const fs::path dir = fs::path(NATJOIN_CASES) / GetParam();
  const std::optional<std::string> want = slurp(dir / "output");
  const std::string want_out = slurp(dir / "stdout").value();
  const int want_status = std::stoi(slurp(dir / "status").value());

  const std::optional<std::string> want_err = slurp(dir / "stderr");

  const scoped_dir work;
  const std::string query = (work / "query").string();
  const std::string output = (work / "output").string();
  spit(query, slurp(dir / "query").value());

  outcome got = run_natjoin({"query", "output"}, 0, {}, work / "");
  EXPECT_EQ(got.out, want_out);
  EXPECT_EQ(got.status, want_status);
  EXPECT_EQ(slurp(output), want);
  if (want_err) {
    EXPECT_EQ(got.err, *want_err);
  }

  // Run again over an existing output file: replaced whole on success,
  // untouched on failure.
  const std::string previous(5000, 'p');
  spit(output, previous);
  got = run_natjoin({query, output});
  EXPECT_EQ(got.status, want_status);
  EXPECT_EQ(slurp(output), want ? *want : previous);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueryFile, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

const std::string example_query = "join(a, b)\na(x int)\n1\n\nb(y int)\n2\n";
const std::string example_output =
    "join(a, b)\na(x int)\n1\n\nb(y int)\n2\n\n\nresult(x int, y int)\n1,2\n";

// The join line as users spell it, right and wrong; whatever follows it in
// the file plays no part in its errors.
TEST(JoinLine, SpellingsJoinAndMalformedLinesFail) {
  const std::string blocks =
      "\nemp(name char(8), dept int)\n'ann', 10\n'bob', 20\n\n"
      "dept(dept int, title char(12))\n10, 'sales'\n20, 'research'\n";
  const std::string joined =
      "\n\nresult(dept int, name char(8), title char(12))\n10,'ann','sales'\n20,'bob','research'\n";
  const struct {
    const char* name;
    const char* line;
    const char* out;
  } cases[] = {
      {"no spaces", "join(emp,dept)", ""},
      {"spaces inside", "join( emp , dept )", ""},
      {"space before the parenthesis", "join (emp, dept)", ""},
      {"words after it", "join(emp, dept) and more", ""},
      {"leading spaces", "   join(emp, dept)", ""},
      {"no comma", "join(emp dept)", "scanner: failed expect\n"},
      {"no parentheses", "join emp, dept", "scanner: failed expect\n"},
      {"unclosed", "join(emp, dept", "scanner: failed expect\n"},
      {"upper case", "JOIN(emp, dept)", "scanner: failed expect\n"},
      {"leading tab", "\tjoin(emp, dept)", "scanner: failed expect\n"},
      {"empty first line", "", "scanner: failed expect\n"},
      {"spaces for a first line", "   ", "scanner: failed expect\n"},
      {"bracket", "join(emp, dept]", "scanner: failed expect\n"},
      {"a block error comes later", "join(emp dept)\n\nemp(x float)", "scanner: failed expect\n"},
      {"no names", "join()", "scanner: failed assert\n"},
      {"trailing comma", "join(emp,)", "scanner: failed assert\n"},
      {"keyword as a name", "join(emp, int)", "scanner: failed assert\n"},
      {"number as a name", "join(emp, 2b)", "scanner: failed assert\n"},
      {"text as a name", "join(emp, 'dept')", "scanner: failed assert\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    const std::string query = c.line + blocks;
    spit(work / "q", query);
    const outcome got = run_natjoin({(work / "q").string(), (work / "o").string()});
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, *c.out == 0 ? 0 : 1);
    EXPECT_EQ(slurp(work / "o"), *c.out == 0 ? std::optional(query + joined) : std::nullopt);
  }
}

// Usage errors keep their line on standard output and say what is missing
// on standard error; --help and -h give the format in brief.
TEST(CommandLine, ArgumentsHelpAndVersion) {
  const std::string usage = "usage: natjoin QUERY_FILE OUTPUT_FILE\n";
  const std::string try_help = "natjoin: note: 'natjoin --help' shows the format in brief\n";
  const struct {
    std::vector<std::string> args;
    ::testing::Matcher<std::string> out;
    std::string err;
    int status;
  } cases[] = {
      {{}, usage, "natjoin: error: missing QUERY_FILE and OUTPUT_FILE\n" + try_help, 1},
      {{"only-one"}, usage, "natjoin: error: missing OUTPUT_FILE\n" + try_help, 1},
      {{"--help"},
       ::testing::AllOf(::testing::StartsWith(usage), ::testing::HasSubstr("char(N)"),
                        ::testing::EndsWith("natjoin(1).\n")),
       "",
       0},
      {{"-h"}, ::testing::StartsWith(usage + "\nJoins"), "", 0},
      {{"--version"}, ::testing::Eq("natjoin " NATJOIN_VERSION "\n"), "", 0},
      // An empty path, as a shell gives for a variable never set.
      {{"", "o"},
       ::testing::Eq("scanner: failed expect\n"),
       "natjoin: error: the query path is empty\n",
       1},
      {{"", ""},
       ::testing::Eq("scanner: failed expect\n"),
       "natjoin: error: the query path is empty\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const outcome got = run_natjoin(c.args);
    EXPECT_THAT(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST(CommandLine, EmptyOutputPathIsNamed) {
  const scoped_dir work;
  spit(work / "q", example_query);
  const outcome got = run_natjoin({(work / "q").string(), ""});
  EXPECT_EQ(got.out, "driver: cannot write output file\n");
  EXPECT_EQ(got.err, "natjoin: error: the output path is empty\n");
  EXPECT_EQ(got.status, 1);
}

// A query that looks like an output, over an output that looks like a
// query: the arguments were likely swapped. Warned of, and run all the same.
TEST(CommandLine, SwappedArgumentsAreWarnedOf) {
  const scoped_dir work;
  const std::string q = (work / "q").string();
  const std::string o = (work / "o").string();
  spit(q, example_query);
  ASSERT_EQ(run_natjoin({q, o}).status, 0);
  // In the right order, over an earlier output: nothing to say.
  outcome got = run_natjoin({q, o});
  EXPECT_THAT(got.err, ::testing::Not(::testing::HasSubstr("swapped")));
  got = run_natjoin({o, q});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_THAT(got.err,
              ::testing::StartsWith("natjoin: warning: " + o + " looks like natjoin's output and " +
                                    q + " like a query: are the arguments swapped? " + q +
                                    " is replaced all the same\n"));
  EXPECT_EQ(slurp(q), example_output + "\n\nresult(x int, y int)\n1,2\n");
}

TEST(CommandLine, ArgumentsAfterTheSecondChangeNothing) {
  const scoped_dir work;
  spit(work / "q", example_query);
  const outcome got = run_natjoin({(work / "q").string(), (work / "o").string(), "--help", "x"});
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err,
              ::testing::StartsWith(
                  "natjoin: warning: arguments after the second are ignored: '--help' 'x'\n"));
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(slurp(work / "o"), example_output);
}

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

#if defined(__SANITIZE_ADDRESS__)
#define NATJOIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NATJOIN_UNDER_ASAN 1
#endif
#endif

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
  // On one processor: each thread of a run on many takes address space of
  // its own for its heap, which the limit counts, and a block below the
  // budget's threshold could then be what fails, before the index's.
  const outcome got = run_natjoin(
      {(work / "q").string(), (work / "o").string()}, 0,
      {"/bin/sh", "-c", "ulimit -v 163840 && exec taskset -c 0 \"$0\" \"$@\"", NATJOIN_BINARY});
  EXPECT_EQ(got.out, "driver: out of memory\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: error: the index of a join: "));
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

// Under a control group's memory limit, a join whose index does not fit
// ends with the line for memory, never with the kernel's kill, and one that
// fits runs.
TEST(Files, MemoryLimitOfAControlGroupIsKept) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's memory would count against the limit";
#endif
  const scoped_dir work;
  spit(work / "q", large_index_query());
  const struct {
    std::uint64_t limit_mib;
    const char* out;
    int status;
  } cases[] = {{150, "driver: out of memory\n", 1}, {300, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_mib);
    const memory_group group(c.limit_mib << 20);
    if (!group.made()) GTEST_SKIP() << "no memory control group can be made here";
    spit(work / "o", "untouched");
    const outcome got =
        run_natjoin({(work / "q").string(), (work / "o").string()}, 0, group.command());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, c.status);
    if (c.status != 0) {
      EXPECT_TRUE(slurp(work / "o") == "untouched");  // not printed: it may be the whole output
    }
  }
}

// The output file is replaced only when complete: a run that fails or is
// killed leaves the output path exactly as it was.

// The names in `dir`, sorted: shows a temporary file left behind.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using testing::product_query;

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

TEST(Replace, FileSizeLimitLeavesTheOutputAsItWas) {
  const struct {
    const char* name;
    const char* script;
    const char* output;
  } cases[] = {
      {"over an existing output", "ulimit -f 8; trap '' XFSZ; exec \"$N\" q out", "out"},
      {"with the signal's default action", "ulimit -f 8; exec \"$N\" q out", "out"},
      {"over the query itself", "ulimit -f 8; exec \"$N\" q q", "q"},
      {"into a new path", "ulimit -f 8; trap '' XFSZ; exec \"$N\" q new", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "q", product_query(60));  // 1 KB of query, 20 KB of output
    spit(work / "out", "old output");
    const auto before = listing(work / "");
    const auto kept = slurp(work / c.output);
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.out, "driver: cannot write output file\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(slurp(work / c.output), kept);
    EXPECT_EQ(listing(work / ""), before);
  }
}

// The signals that end a process and can be caught.
constexpr int terminating_signals[] = {SIGTERM, SIGINT,  SIGHUP,    SIGQUIT, SIGABRT, SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGPROF, SIGPIPE};

// Starts natjoin on `args` with the terminating signals at their default
// action (a script's background job starts with SIGINT ignored), and no
// core dump.
pid_t spawn_natjoin(const std::vector<std::string>& args) {
  const struct rlimit no_core { 0, 0 };
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::vector<std::string> all = {NATJOIN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(all);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : terminating_signals) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, all[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Waits until natjoin's temporary file shows in `dir`: the run is writing.
bool wait_for_temp_file(const fs::path& dir) {
  for (int i = 0; i < 30000; ++i) {
    for (const std::string& name : listing(dir)) {
      if (name.find(".natjoin-") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(Replace, InterruptedRunLeavesTheOutputAsItWas) {
  const scoped_dir work;
  spit(work / "q", product_query(4000));  // about 150 MB of output
  for (const int signal_number : terminating_signals) {
    SCOPED_TRACE(signal_number);
    spit(work / "out", "old output");
    const pid_t pid = spawn_natjoin({(work / "q").string(), (work / "out").string()});
    ASSERT_TRUE(wait_for_temp_file(work / ""));
    ::kill(pid, signal_number);
    EXPECT_EQ(wait_for(pid), 128 + signal_number);
    EXPECT_EQ(slurp(work / "out"), "old output");
    EXPECT_EQ(listing(work / ""), (std::vector<std::string>{"out", "q"}));
  }
}

TEST(Replace, QueryTruncatedDuringTheRunGivesTheResultOfItsFirstBytes) {
  const scoped_dir work;
  const std::string query = product_query(2000);
  spit(work / "copy", query);
  ASSERT_EQ(run_natjoin({(work / "copy").string(), (work / "want").string()}).status, 0);
  spit(work / "q", query);
  const pid_t pid = spawn_natjoin({(work / "q").string(), (work / "out").string()});
  ASSERT_TRUE(wait_for_temp_file(work / ""));
  fs::resize_file(work / "q", 0);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(slurp(work / "out"), slurp(work / "want"));
}

// From 1 MiB on, the query is copied to the output's temporary file while
// the tables are read (where there are two processors). The output is the
// same; a failed run, or one whose copy fails, leaves the output and its
// directory as they were; an output written in place (a hard link) is not
// touched before the run succeeds.
TEST(Replace, QueryCopiedWhileTablesAreReadChangesNothingElse) {
  std::string rows;
  for (int i = 0; i < 200000; ++i) rows += std::to_string(i) + "\n";
  // No line feed at the end: the output adds one after the copy.
  const std::string good = "join(a, b)\na(x int)\n" + rows + "\nb(x int, y int)\n5, 7";
  const std::string want = good + "\n\n\nresult(x int, y int)\n5,7\n";
  // A clash found in the join, long after the copy began.
  const std::string bad = "join(a, b)\na(x int)\n" + rows + "\nb(x char(3), y int)\n'5', 7\n";
  ASSERT_GT(good.size(), std::size_t{1} << 20);

  const scoped_dir work;
  spit(work / "good", good);
  spit(work / "bad", bad);
  const auto natjoin_to = [&](const char* query, const char* output) {
    return run_natjoin({(work / query).string(), (work / output).string()});
  };
  // Compared whole, not printed: the texts are a megabyte.
  const auto holds = [&](const char* output, const std::string& text) {
    return slurp(work / output) == text;
  };

  EXPECT_EQ(natjoin_to("good", "new").status, 0);
  EXPECT_TRUE(holds("new", want));
  spit(work / "out", "old output");
  EXPECT_EQ(natjoin_to("good", "out").status, 0);
  EXPECT_TRUE(holds("out", want));
  EXPECT_EQ(listing(work / ""), (std::vector<std::string>{"bad", "good", "new", "out"}));

  spit(work / "out", "old output");
  fs::create_hard_link(work / "out", work / "link");
  const outcome failed = natjoin_to("bad", "out");
  EXPECT_EQ(failed.out, "chars: Type error\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(holds("out", "old output"));
  EXPECT_EQ(natjoin_to("good", "link").status, 0);
  EXPECT_TRUE(holds("out", want));
  fs::remove(work / "link");

  spit(work / "out", "old output");
  const outcome too_large = run_script(work / "", "ulimit -f 64; exec \"$N\" good out");
  EXPECT_EQ(too_large.out, "driver: cannot write output file\n");
  EXPECT_EQ(too_large.status, 1);
  EXPECT_TRUE(holds("out", "old output"));
  EXPECT_EQ(listing(work / ""), (std::vector<std::string>{"bad", "good", "new", "out"}));
}

TEST(Replace, WhatTheOutputPathIsStaysSo) {
  const scoped_dir work;
  spit(work / "q", example_query);
  ::chmod((work / "q").c_str(), 0644);
  const auto natjoin_to = [&](const fs::path& output) {
    return run_natjoin({(work / "q").string(), output.string()}).status;
  };

  // Permission bits are kept.
  spit(work / "moded", "old");
  ::chmod((work / "moded").c_str(), 0751);
  EXPECT_EQ(natjoin_to(work / "moded"), 0);
  struct stat info {};
  ::stat((work / "moded").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0751U);
  EXPECT_EQ(slurp(work / "moded"), example_output);

  // A symbolic link stays a link; its target is replaced.
  fs::create_directory(work / "d");
  spit(work / "d" / "target", "old");
  fs::create_symlink("d/target", work / "link");
  EXPECT_EQ(natjoin_to(work / "link"), 0);
  EXPECT_TRUE(fs::is_symlink(work / "link"));
  EXPECT_EQ(slurp(work / "d" / "target"), example_output);
  EXPECT_EQ(listing(work / "d"), std::vector<std::string>{"target"});

  // Both names of a hard link see the new content.
  spit(work / "one", "old");
  fs::create_hard_link(work / "one", work / "two");
  EXPECT_EQ(natjoin_to(work / "one"), 0);
  EXPECT_EQ(slurp(work / "two"), example_output);
  EXPECT_EQ(fs::hard_link_count(work / "one"), 2U);

  // A device is written, not replaced; so is standard output, whatever it is.
  EXPECT_EQ(natjoin_to("/dev/null"), 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(run_script(work / "", "\"$N\" q /dev/stdout | cat > piped").status, 0);
  EXPECT_EQ(slurp(work / "piped"), example_output);
  EXPECT_EQ(run_script(work / "", "exec \"$N\" q /dev/stdout > redirected").status, 0);
  EXPECT_EQ(slurp(work / "redirected"), example_output);

  // Root keeps the owner and group of another user's file it replaces.
  if (::geteuid() == 0) {
    spit(work / "theirs", "old");
    ASSERT_EQ(::chown((work / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(natjoin_to(work / "theirs"), 0);
    ::stat((work / "theirs").c_str(), &info);
    EXPECT_EQ(info.st_uid, 65534U);
    EXPECT_EQ(info.st_gid, 65534U);
    EXPECT_EQ(slurp(work / "theirs"), example_output);
  }

  // Links that never end are an error, and stay links.
  fs::create_symlink("loop2", work / "loop1");
  fs::create_symlink("loop1", work / "loop2");
  EXPECT_EQ(natjoin_to(work / "loop1"), 1);
  EXPECT_TRUE(fs::is_symlink(work / "loop1"));
}

TEST(Replace, OutputOverTheQueryUnderEverySpelling) {
  const scoped_dir work;
  fs::create_directory(work / "sub");
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"another relative path", {"q", "sub/../q"}},
      {"a symbolic link", {"q", "link"}},
      {"a hard link", {"q", "hard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(work / "q", example_query);
    fs::remove(work / "link");
    fs::remove(work / "hard");
    fs::create_symlink("q", work / "link");
    fs::create_hard_link(work / "q", work / "hard");
    std::string script = "exec \"$N\"";
    for (const std::string& a : c.args) script += " " + a;
    EXPECT_EQ(run_script(work / "", script).status, 0);
    EXPECT_EQ(slurp(work / "q"), example_output);
  }
}

// The query as its own output through a second name is written in place:
// whenever a signal ends the run, the query is there byte for byte, or
// the whole output is.
TEST(Replace, QueryAsItsOwnOutputSurvivesAnySignal) {
  const scoped_dir work;
  const std::string query = product_query(1500);  // about 20 MB of output
  spit(work / "copy", query);
  ASSERT_EQ(run_natjoin({(work / "copy").string(), (work / "want").string()}).status, 0);
  const std::optional<std::string> want = slurp(work / "want");
  int interrupted = 0;
  for (const int delay_ms : {0, 2, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    fs::remove(work / "q");
    fs::remove(work / "link");
    spit(work / "q", query);
    fs::create_hard_link(work / "q", work / "link");
    const pid_t pid = spawn_natjoin({(work / "q").string(), (work / "link").string()});
    ASSERT_TRUE(wait_for_temp_file(work / ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGTERM);
    const int status = wait_for(pid);
    const std::optional<std::string> now = slurp(work / "q");
    if (status == 128 + SIGTERM) {
      ++interrupted;
      EXPECT_TRUE(now == query);  // compared, not printed: megabytes
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(now == want);
    }
    EXPECT_EQ(listing(work / ""), (std::vector<std::string>{"copy", "link", "q", "want"}));
  }
  EXPECT_GT(interrupted, 0);
}

TEST(Replace, LeftoverOfAKilledRunIsRemovedByTheNext) {
  const scoped_dir work;
  spit(work / "q", product_query(4000));
  spit(work / "out", "old output");
  const pid_t pid = spawn_natjoin({(work / "q").string(), (work / "out").string()});
  ASSERT_TRUE(wait_for_temp_file(work / ""));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_for(pid), 128 + SIGKILL);
  std::vector<std::string> names = listing(work / "");
  ASSERT_EQ(names.size(), 3U);  // the leftover sorts first
  EXPECT_EQ(slurp(work / "out"), "old output");
  spit(work / "q", example_query);
  const outcome got = run_natjoin({(work / "q").string(), (work / "out").string()});
  EXPECT_EQ(got.status, 0);
  EXPECT_THAT(got.err,
              ::testing::EndsWith("natjoin: removed " + (work / names[0].c_str()).string() +
                                  ", a temporary file of an earlier run that was killed\n"));
  EXPECT_EQ(listing(work / ""), (std::vector<std::string>{"out", "q"}));
}

TEST(Replace, OutputPathNearTheLengthLimit) {
  const scoped_dir work;
  spit(work / "q", example_query);
  std::string dir = (work / "").string();
  while (dir.size() < PATH_MAX - 200) {
    dir += std::string(100, 'd') + "/";
    ASSERT_TRUE(fs::create_directory(dir));
  }
  // One byte short of the limit, the terminating null included: no room
  // for a longer name of a temporary file.
  const std::string output = dir + std::string(PATH_MAX - 2 - dir.size(), 'o');
  ASSERT_EQ(output.size(), std::size_t{PATH_MAX - 2});
  spit(output, "old");
  EXPECT_EQ(run_natjoin({(work / "q").string(), output}).status, 0);
  EXPECT_EQ(slurp(output), example_output);
  EXPECT_EQ(listing(dir).size(), 1U);
}

// An output with an ACL keeps it, and who may use it with it; an output
// with extended attributes keeps them.
TEST(Replace, AclAndExtendedAttributesAreKept) {
  const scoped_dir work;
  spit(work / "q", example_query);
  spit(work / "acl", "old");
  ::chmod((work / "acl").c_str(), 0640);
  if (run_script(work / "", "setfacl -m u:nobody:rw acl 2>/dev/null").status != 0) {
    GTEST_SKIP() << "needs setfacl and a file system with ACLs";
  }
  const auto acl_of = [&](const char* name) {
    std::string value(256, '\0');
    const ssize_t n =
        ::getxattr((work / name).c_str(), "system.posix_acl_access", value.data(), value.size());
    value.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return value;
  };
  const std::string acl = acl_of("acl");
  ASSERT_FALSE(acl.empty());
  EXPECT_EQ(run_natjoin({(work / "q").string(), (work / "acl").string()}).status, 0);
  EXPECT_EQ(slurp(work / "acl"), example_output);
  EXPECT_EQ(acl_of("acl"), acl);

  spit(work / "attr", "old");
  if (::setxattr((work / "attr").c_str(), "user.origin", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "needs a file system with user extended attributes";
  }
  EXPECT_EQ(run_natjoin({(work / "q").string(), (work / "attr").string()}).status, 0);
  EXPECT_EQ(slurp(work / "attr"), example_output);
  char value[8] = {};
  EXPECT_EQ(::getxattr((work / "attr").c_str(), "user.origin", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "kept");
  EXPECT_EQ(listing(work / ""), (std::vector<std::string>{"acl", "attr", "q"}));
}

// Rights that root bypasses: run as "nobody" where root can switch to it.
TEST(Replace, RightsOfAnOrdinaryUserAreKept) {
  const scoped_dir work;
  const auto as_nobody = [&](const std::string& script) {
    return run_script(work / "", "su nobody -s /bin/sh -c 'cd \"$0\" && N=\"$1\" && " + script +
                                     "' \"$PWD\" \"$N\"");
  };
  ::chmod((work / "").c_str(), 0777);
  if (::geteuid() != 0 || as_nobody("test -x \"$N\" && test -w .").status != 0) {
    GTEST_SKIP() << "needs root, the user nobody, and a path nobody can reach";
  }
  spit(work / "q", example_query);
  ::chmod((work / "q").c_str(), 0644);
  // A read-only output is refused, not replaced by the rename.
  EXPECT_EQ(as_nobody("echo old > ro && chmod 444 ro && exec \"$N\" q ro").status, 1);
  EXPECT_EQ(slurp(work / "ro"), "old\n");
  // A directory that takes no new file: the output is written in place.
  EXPECT_EQ(
      as_nobody("mkdir sub && echo old > sub/o && chmod 555 sub && exec \"$N\" q sub/o").status, 0);
  EXPECT_EQ(slurp(work / "sub" / "o"), example_output);
  EXPECT_EQ(listing(work / "sub"), std::vector<std::string>{"o"});
  // The query as its own output there: a failed write leaves the query
  // whole; a complete run appends the rest to it.
  const std::string query = product_query(60);  // 1 KB of query, 20 KB of output
  spit(work / "big", query);
  ASSERT_EQ(run_natjoin({(work / "big").string(), (work / "want").string()}).status, 0);
  EXPECT_EQ(as_nobody("mkdir qd && cp big qd/q && chmod 555 qd && ulimit -f 8 && "
                      "exec \"$N\" qd/q qd/q")
                .status,
            1);
  EXPECT_EQ(slurp(work / "qd" / "q"), query);
  EXPECT_EQ(as_nobody("exec \"$N\" qd/q qd/q").status, 0);
  EXPECT_EQ(slurp(work / "qd" / "q"), slurp(work / "want"));
  EXPECT_EQ(listing(work / "qd"), std::vector<std::string>{"q"});
  // A file of another owner that nobody may write: written in place, so
  // that it stays its owner's.
  spit(work / "theirs", "old");
  ::chmod((work / "theirs").c_str(), 0666);
  EXPECT_EQ(as_nobody("exec \"$N\" q theirs").status, 0);
  EXPECT_EQ(slurp(work / "theirs"), example_output);
  struct stat info {};
  ::stat((work / "theirs").c_str(), &info);
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(info.st_mode & 07777, 0666U);
}

// A path that names one of natjoin's own descriptors is written through
// it, as the shell's redirection opened it: appending where it appends, and
// cut back to the length it had when the write fails. Any other path under
// /proc is a path like any other.
TEST(Replace, DescriptorPathsAreWrittenAsTheyAre) {
  const scoped_dir work;
  spit(work / "q", example_query);
  for (const char* path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(path);
    spit(work / "log", "earlier line\n");
    EXPECT_EQ(run_script(work / "", std::string("exec \"$N\" q ") + path + " >> log").status, 0);
    EXPECT_EQ(slurp(work / "log"), "earlier line\n" + example_output);
  }
  EXPECT_EQ(run_script(work / "", "exec 3>>log; exec \"$N\" q /dev/fd/3").status, 0);
  EXPECT_EQ(slurp(work / "log"), "earlier line\n" + example_output + example_output);
  // Opened for reading only: refused, as the shell's own write would be.
  const outcome read_only = run_script(work / "", "exec \"$N\" q /dev/fd/3 3< log");
  EXPECT_EQ(read_only.status, 1);
  EXPECT_THAT(read_only.err, ::testing::HasSubstr("/dev/fd/3: Bad file descriptor"));

  // 1 KB of query, 20 KB of output: over the file-size limit.
  const std::string query = product_query(60);
  spit(work / "big", query);
  spit(work / "log", "earlier line\n");
  const outcome appended = run_script(work / "", "ulimit -f 8; exec \"$N\" big /dev/stdout >> log");
  // The error line goes to standard output, the log, after the cut.
  EXPECT_EQ(appended.status, 1);
  EXPECT_EQ(slurp(work / "log"), "earlier line\ndriver: cannot write output file\n");
  // The query appended to itself: never cut.
  const outcome itself = run_script(work / "", "ulimit -f 8; exec \"$N\" big /dev/stdout >> big");
  EXPECT_EQ(itself.status, 1);
  EXPECT_TRUE(slurp(work / "big") == query + "driver: cannot write output file\n");
  spit(work / "big", query);

  // Through /proc/self/cwd: replaced as the file it is.
  spit(work / "out", "old output");
  const outcome cwd = run_script(work / "", "ulimit -f 8; exec \"$N\" big /proc/self/cwd/out");
  EXPECT_EQ(cwd.out, "driver: cannot write output file\n");
  EXPECT_EQ(cwd.status, 1);
  EXPECT_EQ(slurp(work / "out"), "old output");
  EXPECT_EQ(listing(work / ""), (std::vector<std::string>{"big", "log", "out", "q"}));
  EXPECT_EQ(run_script(work / "", "exec \"$N\" q /proc/self/cwd/out").status, 0);
  EXPECT_EQ(slurp(work / "out"), example_output);
}

// An append-only directory lets no file be renamed or removed: the output
// is written in place, or into a new file, from a temporary file in
// $TMPDIR, and nothing stays behind in either.
TEST(Replace, AppendOnlyDirectoryIsWrittenInPlace) {
  const scoped_dir work;
  const scoped_dir temp;
  spit(work / "q", example_query);
  fs::create_directory(work / "log");
  spit(work / "log" / "out", "old output");
  if (run_script(work / "", "chattr +a log 2>/dev/null").status != 0) {
    GTEST_SKIP() << "needs chattr and a file system with append-only directories";
  }
  const std::string tmpdir = "TMPDIR=" + (temp / "").string() + " ";
  EXPECT_EQ(run_script(work / "", tmpdir + "exec \"$N\" q log/out").status, 0);
  EXPECT_EQ(slurp(work / "log" / "out"), example_output);
  EXPECT_EQ(run_script(work / "", tmpdir + "exec \"$N\" q log/new").status, 0);
  EXPECT_EQ(slurp(work / "log" / "new"), example_output);
  EXPECT_EQ(listing(work / "log"), (std::vector<std::string>{"new", "out"}));
  EXPECT_TRUE(listing(temp / "").empty());
  run_script(work / "", "chattr -a log");
}

// A file system too small for the output: the run fails before a byte of
// the old output changes, whether the temporary file is beside it or, for
// a directory that takes no new file, in $TMPDIR.
TEST(Replace, FullFileSystemLeavesTheOutputAsItWas) {
  const scoped_dir work;
  fs::create_directory(work / "small");
  if (::geteuid() != 0 ||
      run_script(work / "", "mount -t tmpfs -o size=16k,mode=0777 natjoin-test small 2>/dev/null")
              .status != 0) {
    GTEST_SKIP() << "needs root and a tmpfs mount";
  }
  spit(work / "q", product_query(60));  // 20 KB of output
  ::chmod((work / "q").c_str(), 0644);
  spit(work / "small" / "out", "old output");
  fs::create_hard_link(work / "small" / "out", work / "small" / "link");
  const outcome beside = run_natjoin({(work / "q").string(), (work / "small" / "out").string()});
  EXPECT_EQ(beside.out, "driver: cannot write output file\n");
  EXPECT_EQ(beside.status, 1);
  EXPECT_EQ(slurp(work / "small" / "out"), "old output");
  EXPECT_EQ(listing(work / "small"), (std::vector<std::string>{"link", "out"}));
  // As a user who may write the output but not its directory.
  ::chmod((work / "").c_str(), 0777);
  ::chmod((work / "small" / "out").c_str(), 0666);
  ::chmod((work / "small").c_str(), 0755);
  fs::create_directory(work / "tmp");
  ::chmod((work / "tmp").c_str(), 0777);
  const outcome elsewhere = run_script(
      work / "",
      "su nobody -s /bin/sh -c 'TMPDIR=\"$0/tmp\" exec \"$1\" q small/out' \"$PWD\" \"$N\"");
  if (elsewhere.status != 127 && elsewhere.err.find("su:") == std::string::npos) {
    EXPECT_EQ(elsewhere.out, "driver: cannot write output file\n");
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(slurp(work / "small" / "out"), "old output");
    EXPECT_EQ(listing(work / "small"), (std::vector<std::string>{"link", "out"}));
    EXPECT_TRUE(listing(work / "tmp").empty());
  }
  run_script(work / "", "umount small");
}

TEST(Replace, NewOutputIsNoMoreOpenThanTheQuery) {
  const scoped_dir work;
  spit(work / "q", example_query);
  const struct {
    mode_t query;
    const char* umask;
    mode_t want;
  } cases[] = {{0600, "022", 0600}, {0644, "022", 0644}, {0666, "027", 0640},
               {0640, "0", 0640},   {0755, "022", 0644}, {0777, "0", 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::chmod((work / "q").c_str(), c.query);
    fs::remove(work / "new");
    ASSERT_EQ(run_script(work / "", std::string("umask ") + c.umask + "; exec \"$N\" q new").status,
              0);
    struct stat info {};
    ::stat((work / "new").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, c.want);
  }
}

TEST(CommandLine, FailedWriteToStandardOutputIsAFailure) {
  const scoped_dir work;
  const char* const scripts[] = {
      "exec \"$N\" --version > /dev/full",
      "exec \"$N\" --help > /dev/full",
      "exec \"$N\" --help >&-",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_EQ(run_script(work / "", script).status, 1);
  }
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
