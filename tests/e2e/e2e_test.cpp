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

extern char** environ;

namespace natjoin {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh directory, removed with everything in it even when a test fails.
class scoped_dir {
 public:
  scoped_dir() {
    std::string pattern = (fs::temp_directory_path() / "natjoin-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  scoped_dir(const scoped_dir&) = delete;
  scoped_dir& operator=(const scoped_dir&) = delete;
  ~scoped_dir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// The argv of `all`: pointers into its strings, and a null.
std::vector<char*> argv_of(std::vector<std::string>& all) {
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs natjoin with `args`, standard output captured through a file; with
// `memory_limit_kib`, under that limit of address space; with `command`,
// that command instead.
outcome run_natjoin(const std::vector<std::string>& args, long memory_limit_kib = 0,
                    std::vector<std::string> command = {}, const fs::path& cwd = {}) {
  const scoped_dir dir;
  const std::string captured = (dir / "stdout").string();
  const std::string captured_err = (dir / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, captured_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> all = {NATJOIN_BINARY};
  if (!command.empty()) {
    all = std::move(command);
  } else if (memory_limit_kib > 0) {
    all = {"/bin/sh", "-c",
           "ulimit -v " + std::to_string(memory_limit_kib) + " && exec \"$0\" \"$@\"",
           NATJOIN_BINARY};
  }
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = argv_of(all);
  pid_t pid = 0;
  outcome result;
  if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    result.status = wait_for(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(captured).value_or("");
  result.err = slurp(captured_err).value_or("");
  return result;
}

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

// Two tables without a common column, `n` rows each: n * n joined rows.
std::string product_query(int n) {
  std::string query = "join(a, b)\na(x int)\n";
  for (int i = 0; i < n; ++i) query += std::to_string(i) + "\n";
  query += "\nb(y int)\n";
  for (int i = 0; i < n; ++i) query += std::to_string(i) + "\n";
  return query;
}

// Runs `script` under bash in `dir`, natjoin's path in $N and
// natjoin-csv's in $C.
outcome run_script(const fs::path& dir, const std::string& script) {
  return run_natjoin({}, 0,
                     {"/bin/bash", "-c", "cd \"$1\" && N=\"$2\" && C=\"$3\" && " + script, "bash",
                      dir.string(), NATJOIN_BINARY, NATJOIN_CSV_BINARY});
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

// CSV files made query files: quoting as RFC 4180 and spreadsheets write it,
// the types and widths decided, the names taken from the files and headers.
TEST(Bridge, ImportWritesTheQueryFileOfItsCsvFiles) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* script;
    const char* query;  // the query file written to q
  } cases[] = {
      {"quotes, CR LF and a byte-order mark",
       {{"emp.csv", "\xef\xbb\xbfname,dept\r\n\"ann\",10\r\n\"c\"\"d\",20\r\n"},
        {"dept.csv", "dept,title\n10,sales\n20,\"r&d\"\n"}},
       "\"$C\" import emp.csv dept.csv -o q",
       "join(emp, dept)\n\nemp(name char(3), dept int)\n'ann', 10\n'c\"d', 20\n\n"
       "dept(dept int, title char(5))\n10, 'sales'\n20, 'r&d'\n"},
      {"ints as natjoin writes them, and texts that only look like them",
       {{"t.csv", "a,b,c,d\n0,007,2147483647,x\n12,1,2147483648,\n"}},
       "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b char(3), c char(10), d char(1))\n0, '007', '2147483647', 'x'\n"
       "12, '1', '2147483648', ''\n"},
      {"no header, a last line without a line feed",
       {{"t.csv", "1,x\n2,y"}},
       "\"$C\" import --no-header t.csv -o q",
       "join(t)\n\nt(c1 int, c2 char(1))\n1, 'x'\n2, 'y'\n"},
      {"names made valid and repeats numbered",
       {{"my data.csv", "my id,2nd,id,id\n1,2,3,4\n"}},
       "\"$C\" import --fix-names 'my data.csv' -o q",
       "join(my_data)\n\nmy_data(my_id int, _2nd int, id int, id_2 int)\n1, 2, 3, 4\n"},
      {"replaced bytes and dropped rows",
       {{"t.csv", "a,b\n\"x y\",1\n\"p\nq\",2\nshort\n"}},
       "\"$C\" import --replace space=_ --replace newline=/ --drop-bad-rows t.csv -o q",
       "join(t)\n\nt(a char(3), b int)\n'x_y', 1\n'p/q', 2\n"},
      {"the largest int is an int",
       {{"t.csv", "a\n2147483647\n"}},
       "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int)\n2147483647\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    for (const auto& [name, text] : c.files) spit(work / name.c_str(), text);
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "q"), c.query);
  }
}

// CSV files as real data sets hold them, each read as meant, and what was
// changed on the way said on standard error: other encodings, line ends and
// separators, lines above the header, short records, names natjoin would
// read otherwise, a column that one file makes text, and inputs that
// cannot be read twice.
TEST(Bridge, ImportReadsFilesAsTheyCome) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string csv;  // t.csv
    const char* script;
    const char* query;  // the query file written to q
    const char* err;    // in standard error
  } cases[] = {
      {"UTF-16LE with a byte-order mark", "\xFF\xFEn\0,\0b\0\r\0\n\0\xE9\0,\0\x31\0\r\0\n\0"s,
       "\"$C\" import t.csv -o q", "join(t)\n\nt(n char(2), b int)\n'\xC3\xA9', 1\n",
       "t.csv: read as UTF-16LE, as its byte-order mark says"},
      {"UTF-16BE with a byte-order mark", "\xFE\xFF\0n\0\n\0x\0\n"s, "\"$C\" import t.csv -o q",
       "join(t)\n\nt(n char(1))\n'x'\n", "read as UTF-16BE"},
      {"UTF-32LE with a byte-order mark", "\xFF\xFE\0\0n\0\0\0\n\0\0\0\x37\0\0\0"s,
       "\"$C\" import t.csv -o q", "join(t)\n\nt(n int)\n7\n", "read as UTF-32LE"},
      {"Windows-1252 named", "n\n\x93hi\x94\n", "\"$C\" import --encoding=WINDOWS-1252 t.csv -o q",
       "join(t)\n\nt(n char(8))\n'\xE2\x80\x9Chi\xE2\x80\x9D'\n", ""},
      {"a carriage return alone ends a record", "name\r1\rann\r", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(name char(3))\n'1'\n'ann'\n", ""},
      {"CR CR LF is one line end", "a,b\r\r\n1,2\r\r\n", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b int)\n1, 2\n", ""},
      {"tabs sensed from the header", "a\tb\n1\tx\n", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b char(1))\n1, 'x'\n",
       "t.csv: read with tab between fields, the one separator its header holds"},
      {"semicolons and decimal commas", "a;b\n1,5;2\n",
       "\"$C\" import --replace comma=. t.csv -o q", "join(t)\n\nt(a char(3), b int)\n'1.5', 2\n",
       "column 'a': 1 comma replaced by '.'"},
      {"a delimiter named", "a|b,c\n1|x,y\n",
       "\"$C\" import --delimiter '|' --replace 'comma=;' --fix-names t.csv -o q",
       "join(t)\n\nt(a int, b_c char(3))\n1, 'x;y'\n", ""},
      {"a replacement of two bytes counts two in the width", "a\n\"x y\"\n",
       "\"$C\" import --replace space=\xC2\xB7 t.csv -o q",
       "join(t)\n\nt(a char(4))\n'x\xC2\xB7y'\n", "1 space replaced by '\xC2\xB7'"},
      {"a count line above the header, short rows filled", "2\na,b\n1,2\n3\n",
       "\"$C\" import --skip-lines 1 --missing=0 t.csv -o q",
       "join(t)\n\nt(a int, b int)\n1, 2\n3, 0\n", "1 row of too few fields filled with '0'"},
      {"a header short of a name", "a,b\nr1,1,2\nr2,3,4\n",
       "\"$C\" import --no-header --skip-lines 1 t.csv -o q",
       "join(t)\n\nt(c1 char(2), c2 int, c3 int)\n'r1', 1, 2\n'r2', 3, 4\n", ""},
      {"a missing value that is no int makes the column text", "a,b\n1,2\n3\n",
       "\"$C\" import --missing NA t.csv -o q", "join(t)\n\nt(a int, b char(2))\n1, '2'\n3, 'NA'\n",
       "t.csv: column 'b' is char(2), where the value 'NA' that --missing gives a field of line 3 "
       "is no int"},
      {"empty lines skipped and counted, \"\" an empty text", "a\n1\n\n\"\"\n\n",
       "\"$C\" import t.csv -o q", "join(t)\n\nt(a char(1))\n'1'\n''\n",
       "t.csv: 2 empty lines skipped"},
      {"empty lines skipped and counted", "a,b\n1,2\n\n3,4\n\n", "\"$C\" import t.csv -o q",
       "join(t)\n\nt(a int, b int)\n1, 2\n3, 4\n", "t.csv: 2 empty lines skipped"},
      {"counts of the rows written, not of those dropped",
       "a,b\n\"x y\",\"p q\"\n\"x y\",\"p(q\"\n",
       "\"$C\" import --replace space=_ --drop-bad-rows t.csv -o q",
       "join(t)\n\nt(a char(3), b char(3))\n'x_y', 'p_q'\n",
       "column 'a': 1 space replaced by '_'\nnatjoin-csv: t.csv: column 'b': 1 space replaced"},
      {"a file named result renamed, and listed", "a\n1\n",
       "cp t.csv result.csv && \"$C\" import --fix-names result.csv -o q",
       "join(_result)\n\n_result(a int)\n1\n", "result.csv: table 'result' named '_result'"},
      {"a header name renamed, and listed", "my id\n1\n", "\"$C\" import --fix-names t.csv -o q",
       "join(t)\n\nt(my_id int)\n1\n", "t.csv:1:1: column 'my id' named 'my_id'"},
      {"a column shared with a file where it is text", "id,x\n7,a\n",
       "printf 'id\\n1\\n007\\n' > u.csv && \"$C\" import t.csv u.csv -o q",
       "join(t, u)\n\nt(id char(1), x char(1))\n'7', 'a'\n\nu(id char(3))\n'1'\n'007'\n",
       "t.csv: column 'id' is char(1), as in u.csv, where its value '007' at u.csv:3:1 is no int"},
      {"a column with no value takes the type of the others", "id\n",
       "printf 'id\\n1\\n' > u.csv && \"$C\" import t.csv u.csv -o q",
       "join(t, u)\n\nt(id int)\n\nu(id int)\n1\n", ""},
      {"standard input, named", "a\n1\n", "\"$C\" import --name t - < t.csv > q",
       "join(t)\n\nt(a int)\n1\n", ""},
      {"a pipe", "a,b\n1,2\n", "cat t.csv | \"$C\" import --name p - -o q",
       "join(p)\n\np(a int, b int)\n1, 2\n", ""},
      {"a process substitution", "a\n1\n", "\"$C\" import --name=s <(cat t.csv) -oq",
       "join(s)\n\ns(a int)\n1\n", ""},
      {"options after --", "a\n1\n", "cp t.csv ./-x.csv && \"$C\" import -o q -- -x.csv",
       "join(-x)\n\n-x(a int)\n1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "t.csv", c.csv);
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "q"), c.query);
    EXPECT_THAT(got.err, ::testing::HasSubstr(c.err));
  }
}

// A file of some megabytes is read in pieces on every processor. Wherever
// the cuts fall (inside a quoted field that runs over many lines, say),
// the query file, the summary and the first refusal and its line are those
// of a run on one processor.
TEST(Bridge, ImportOnEveryProcessorAsOnOne) {
  // Records of ints, texts, quotes, CR LF, spaces, rows of too few fields
  // (with `short_rows`), and a quoted line break every thousand records;
  // quoted lines up to the next multiple of `long_field` bytes at the
  // middle; `late` appended at the end.
  const auto csv = [](bool short_rows, std::size_t long_field, const std::string& late) {
    std::string text = "id,name,note,n\r\n";
    for (std::size_t k = 0; text.size() < (std::size_t{3} << 20); ++k) {
      const std::string n = std::to_string(k);
      text += n + ",name" + n + ",";
      if (k % 1000 == 7) {
        text += "\"two\nlines " + n + "\"";
      } else if (k % 13 == 0) {
        text += "\"say \"\"" + n + "\"\"\"";
      } else {
        text += "a note " + n;
      }
      text += k % 29 == 0 ? ",x\r\n" : "," + std::to_string(k % 1000) + "\n";
      if (short_rows && k % 101 == 0) text += "short\n";
      if (k == 40000 && long_field > 0) {
        text += "0,x,\"";
        while (text.size() % long_field != 0) text += "line of a long field\n";
        text += "\",1\n";
      }
    }
    return text + late;
  };
  const struct {
    const char* name;
    std::string text;
    const char* options;
  } cases[] = {
      {"cuts between records", csv(true, 0, ""),
       "--replace space=_ --replace newline=/ --drop-bad-rows"},
      {"cuts inside a quoted field", csv(true, std::size_t{1} << 20, ""),
       "--replace space=_ --replace newline=/ --drop-bad-rows"},
      {"a refusal in the last piece", csv(false, 0, "1,a,b(c,1\n"),
       "--replace space=_ --replace newline=/"},
      {"a record of too few fields in the last piece", csv(false, 0, "1,a,b\n"),
       "--replace space=_ --replace newline=/"},
      // u.csv's id is int; t.csv's last record makes it text, and the note
      // names that record's line, counted in its piece.
      {"a shared column made text in the last piece", csv(false, 0, "1x,a,b,1\n"),
       "--replace space=_ --replace newline=/ u.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "t.csv", c.text);
    spit(work / "u.csv", "id\n5\n");
    const std::string import = std::string("\"$C\" import ") + c.options + " t.csv -o ";
    const outcome all = run_script(work / "", import + "all.q");
    const outcome one = run_script(work / "", "taskset -c 0 " + import + "one.q");
    EXPECT_EQ(all.out, one.out);
    EXPECT_EQ(all.err, one.err);
    EXPECT_EQ(all.status, one.status);
    EXPECT_EQ(fs::exists(work / "all.q"), fs::exists(work / "one.q"));
    if (fs::exists(work / "one.q")) {
      EXPECT_TRUE(slurp(work / "all.q") == slurp(work / "one.q"));
    }
  }
}

// A value or a name a query file cannot hold stops the import before a byte
// is written: one line on standard output, the place and the option that
// would take it on standard error, the output as it was.
TEST(Bridge, ImportRefusesWhatAQueryFileCannotHold) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string csv;
    const char* options;
    const char* out;
    const char* err;
  } cases[] = {
      {"a space", "a,b\nx,1\n\"x y\",2\n", "", "csv: value cannot be held\n",
       "t.csv:3:1: error: the value 'x y' of column 'a' holds a space, which a text of a query "
       "file cannot hold; --replace space=_ replaces it, --drop-bad-rows drops such rows"},
      {"a comma", "a\n\"x,y\"\n", "", "csv: value cannot be held\n", "--replace 'comma=;'"},
      {"a line break", "a\n\"x\ny\"\n", "", "csv: value cannot be held\n", "--replace newline=_"},
      {"too many fields", "a,b\n1,2,3\n", "", "csv: value cannot be held\n",
       "t.csv:2:1: error: 3 fields where the header has 2: if lines stand above the header, "
       "--skip-lines N passes them; if the header lacks names, --no-header --skip-lines 1 names "
       "the columns c1, c2, ...; --drop-bad-rows drops such records"},
      {"a column name", "a b,c\n1,2\n", "", "csv: bad name\n",
       "t.csv:1:1: error: 'a b' is no column name"},
      {"a repeated name", "a,a\n1,2\n", "", "csv: bad name\n", "--fix-names numbers the repeats"},
      {"a keyword", "join,b\n1,2\n", "", "csv: bad name\n", "'join' is no column name"},
      {"an empty file", "", "", "csv: bad name\n", "t.csv:1:1: error: the file is empty"},
      {"UTF-16 without its byte-order mark", "a\0,\0b\0\n\0"s, "", "csv: cannot read input file\n",
       "t.csv:1:1: error: the file has the NUL bytes of UTF-16LE without its byte-order mark; "
       "--encoding UTF-16LE reads it"},
      {"UTF-32 without its byte-order mark", "\0\0\0a\0\0\0\n"s, "",
       "csv: cannot read input file\n", "--encoding UTF-32BE reads it"},
      {"a byte that is no UTF-8", "name,n\n\"caf\xE9\",1\n", "", "csv: cannot read input file\n",
       "t.csv:2:5: error: the byte 0xE9 is no part of a UTF-8 character: the file is likely "
       "Windows-1252 or Latin-1; --encoding WINDOWS-1252 reads it"},
      {"an encoding iconv does not know", "a\n", "--encoding NOSUCH",
       "csv: cannot read input file\n", "the encoding 'NOSUCH' is none the C library converts"},
      {"a quote never closed, in the middle", "a,b\n1,\"x\n2,y\n3,z\n", "",
       "csv: cannot read input file\n",
       "t.csv:2:3: error: the quote that opens this field is never closed"},
      {"a quote never closed, at the end", "a\n\"x", "--drop-bad-rows",
       "csv: cannot read input file\n", "t.csv:2:1: error: the quote that opens this field"},
      {"a table named result", "a\n1\n", "--name result", "csv: bad name\n",
       "'result' is no table name: the join line reads it as the join so far; --name NAME before "
       "the file names its table, --fix-names makes a name of it"},
      {"a header name with a line break", "\"a\nb\",c\n1,2\n", "", "csv: bad name\n",
       "t.csv:1:1: error: 'a\\nb' is no column name: it holds a line break"},
      {"several separators and no comma", "a;b|c\n", "", "csv: cannot read input file\n",
       "--delimiter ';' or --delimiter '|' reads the file"},
      {"a record of too few fields", "a,b,c\n1,2\n", "", "csv: value cannot be held\n",
       "t.csv:2:1: error: 2 fields where the header has 3: --missing VALUE fills the absent "
       "fields; --drop-bad-rows drops such records"},
      {"a count line above the header", "3\na,b,c\n1,2,3\n", "", "csv: bad name\n",
       "if lines stand above the header (the record after it has 3 fields), --skip-lines N "
       "passes them"},
      {"a decimal comma", "a;b\n1,5;2\n", "", "csv: value cannot be held\n",
       "--replace comma=. replaces it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "t.csv", c.csv);
    spit(work / "q", "old");
    const outcome got =
        run_script(work / "", std::string("\"$C\" import ") + c.options + " t.csv -o q");
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.err, ::testing::HasSubstr(c.err));
    EXPECT_EQ(slurp(work / "q"), "old");
  }
  const scoped_dir work;
  spit(work / "a.csv", "x\n1\n");
  fs::create_directory(work / "d");
  spit(work / "d" / "a.csv", "y\n2\n");
  const outcome clash = run_script(work / "", "\"$C\" import a.csv d/a.csv");
  EXPECT_EQ(clash.out, "csv: bad name\n");
  EXPECT_THAT(clash.err, ::testing::HasSubstr("another file gives the table name 'a'"));
  const outcome missing = run_script(work / "", "\"$C\" import none.csv");
  EXPECT_EQ(missing.out, "csv: cannot read input file\n");
}

// The result of an output file as CSV, in a pipe from CSV files and back;
// a block of the query named result is not taken for the result.
TEST(Bridge, ExportWritesTheResultAsCsv) {
  const scoped_dir work;
  spit(work / "emp.csv", "name,dept\nann,10\nbob,20\n\"c\"\"d\",10\n");
  spit(work / "dept.csv", "dept,title\n10,sales\n20,research\n");
  const outcome piped = run_script(
      work / "", "\"$C\" import emp.csv dept.csv | \"$N\" - - | \"$C\" export - -o r.csv");
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(slurp(work / "r.csv"),
            "dept,name,title\r\n10,ann,sales\r\n20,bob,research\r\n10,\"c\"\"d\",sales\r\n");

  spit(work / "q", "join(result, x)\n\n\nresult(a int)\n1\n\nx(a int, b char(2))\n1, 'yy'\n");
  ASSERT_EQ(run_script(work / "", "\"$N\" q o").status, 0);
  const outcome got = run_script(work / "", "\"$C\" export o");
  EXPECT_EQ(got.out, "a,b\r\n1,yy\r\n");
  EXPECT_EQ(got.status, 0);

  spit(work / "not", "join(a)\n");
  const outcome refused = run_script(work / "", "\"$C\" export not -o r.csv");
  EXPECT_EQ(refused.out, "csv: not an output file\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(slurp(work / "r.csv"),
            "dept,name,title\r\n10,ann,sales\r\n20,bob,research\r\n10,\"c\"\"d\",sales\r\n");
}

// Where export finds the result of an output file: after two empty lines,
// past every block of the query named result, wherever its input's reads
// cut it (1 MiB and more at a time).
TEST(Bridge, ExportFindsTheResultWhereverItStands) {
  const std::string big_false_block = [] {
    std::string rows;
    while (rows.size() < (std::size_t{3} << 20)) rows += "'" + std::to_string(rows.size()) + "'\n";
    return "join(result)\n\n\nresult(z char(9))\n" + rows + "\n";
  }();
  const struct {
    const char* name;
    std::string input;
    std::string csv;  // empty: refused as no output file
  } cases[] = {
      {"a last row without a line feed", "join(a)\n\n\nresult(a int, b char(2))\n1,'x'\n2,'y'",
       "a,b\r\n1,x\r\n2,y\r\n"},
      {"at the very start", "\n\nresult(a int)\n7\n", "a\r\n7\r\n"},
      {"one empty line starts no result", "join(a)\n\nresult(a int)\n1\n\n\nresult(b int)\n2\n",
       "b\r\n2\r\n"},
      {"three empty lines", "j\n\n\n\nresult(b int)\n2\n", "b\r\n2\r\n"},
      {"a header that is none, then the result", "j\n\n\nresult(b)\n\n\nresult(b int)\n2\n",
       "b\r\n2\r\n"},
      {"a block of the query named result, past the buffers",
       big_false_block + "\n\nresult(a int)\n5\n", "a\r\n5\r\n"},
      {"double quotes in texts and names", "j\n\n\nresult(a\"b char(3))\n'x\"y'\n",
       "\"a\"\"b\"\r\n\"x\"\"y\"\r\n"},
      {"a result with an empty line at its end", "j\n\n\nresult(a int)\n1\n\n", ""},
      {"a row of more values than the header", "j\n\n\nresult(a int)\n1,2\n", ""},
      {"a row of fewer values", "j\n\n\nresult(a int, b int)\n1\n", ""},
      {"a text without its quotes", "j\n\n\nresult(a char(1))\nx\n", ""},
      {"no result", "join(a)\n\nresult(a int)\n1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_dir work;
    spit(work / "out", c.input);
    const outcome got = run_script(work / "", "\"$C\" export out -o r.csv");
    // A pipe cannot take bytes back: it gets the result alone, or nothing.
    const outcome piped = run_script(work / "", "\"$C\" export out 2>/dev/null | cat > p.csv");
    if (c.csv.empty()) {
      EXPECT_EQ(got.out, "csv: not an output file\n");
      EXPECT_EQ(got.status, 1);
      EXPECT_FALSE(fs::exists(work / "r.csv"));
      EXPECT_EQ(slurp(work / "p.csv"), "csv: not an output file\n");
    } else {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.status, 0) << got.err;
      // Compared whole, not printed: a wrong output may be megabytes.
      EXPECT_TRUE(slurp(work / "r.csv") == c.csv);
      EXPECT_TRUE(slurp(work / "p.csv") == c.csv);
    }
  }
  // A mark cut by the first read, at every place.
  for (std::size_t shift = 0; shift < 12; ++shift) {
    SCOPED_TRACE(shift);
    const scoped_dir work;
    const std::string head = "j\n" + std::string((std::size_t{1} << 20) - 12 + shift - 2, 'x');
    spit(work / "out", head + "\n\n\nresult(a int)\n1\n");
    const outcome got = run_script(work / "", "\"$C\" export out -o r.csv");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "r.csv"), "a\r\n1\r\n");
  }
  // Line numbers in messages count the query's lines too.
  const scoped_dir work;
  spit(work / "out", "j\n\n\nresult(a int)\n1\n1,2\n");
  EXPECT_EQ(run_script(work / "", "\"$C\" export out").err,
            "natjoin-csv: out:6:1: error: a row of the result that its header does not describe\n");
}

// The command line as other tools read theirs: a usage error on standard
// error with status 2 and nothing on standard output, each verb's --help,
// "--opt=value", "-oFILE" and "--".
TEST(Bridge, CommandLineAsOtherToolsHaveIt) {
  const struct {
    const char* script;
    int status;
    const char* out;  // standard output begins so
    const char* err;  // in standard error
  } cases[] = {
      {"\"$C\"", 2, "", "natjoin-csv: error: missing import or export\nusage: natjoin-csv import"},
      {"\"$C\" frob", 2, "", "unknown verb 'frob'"},
      {"\"$C\" import", 2, "", "natjoin-csv: error: missing CSV_FILE\n"},
      {"\"$C\" import --bogus t.csv", 2, "", "unknown option '--bogus'"},
      {"\"$C\" import -x t.csv", 2, "", "unknown option '-x'"},
      {"\"$C\" import t.csv --delimiter", 2, "", "--delimiter lacks its value"},
      {"\"$C\" import --delimiter ab t.csv", 2, "", "--delimiter takes one character"},
      {"\"$C\" import --replace space=ab t.csv", 2, "", "--replace takes FROM=TO"},
      {"\"$C\" import --replace space=, t.csv", 2, "", "--replace takes FROM=TO"},
      {"\"$C\" import --missing 'a b' t.csv", 2, "", "--missing takes a value a text can hold"},
      {"\"$C\" import --skip-lines x t.csv", 2, "", "--skip-lines takes a count of lines"},
      {"\"$C\" import t.csv --name t", 2, "", "--name names no CSV_FILE after it"},
      {"\"$C\" import - - < t.csv", 2, "", "standard input (-) is read once"},
      {"\"$C\" export", 2, "", "missing OUTPUT_FILE\nusage: natjoin-csv export"},
      {"\"$C\" export a b", 2, "", "export takes one OUTPUT_FILE"},
      {"\"$C\" export -o", 2, "", "-o lacks its value"},
      {"\"$C\" import --help", 0, "usage: natjoin-csv import [OPTION]... CSV_FILE...\n", ""},
      {"\"$C\" export --help", 0, "usage: natjoin-csv export [-o CSV_FILE] OUTPUT_FILE\n", ""},
      {"\"$C\" --help", 0, "usage: natjoin-csv import", ""},
      {"\"$C\" import --output=q1 t.csv && \"$C\" import -oq2 t.csv && cmp q1 q2", 0, "", ""},
      {"\"$C\" import t.csv -o q && \"$N\" q o && \"$C\" export -o r.csv -- o && cat r.csv", 0,
       "a\r\n1\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const scoped_dir work;
    spit(work / "t.csv", "a\n1\n");
    const outcome got = run_script(work / "", c.script);
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.out.starts_with(c.out)) << got.out;
    if (c.status == 2) {
      EXPECT_EQ(got.out, "");
    }
    EXPECT_THAT(got.err, ::testing::HasSubstr(c.err));
  }
}

// The round trip, CSV files to natjoin and back, read by two CSV readers
// that are not natjoin-csv's: Python's csv module and sqlite3's .import
// give back the rows of each file as they were, a one-column table of
// empty texts included, where a blank line would be no record.
TEST(Bridge, RoundTripThroughOtherCsvReaders) {
  if (std::system("command -v python3 >/dev/null && command -v sqlite3 >/dev/null") != 0) {
    GTEST_SKIP() << "python3 or sqlite3 is not installed";
  }
  const char* const files[] = {
      "a,b,c\n1,x,007\n2,\"say\"\"hi\"\"\",\n3,O'Brien,\xC3\xA9t\xC3\xA9\n2147483647,\"\",0\n",
      "only\n\"\"\nx\n\"\"\n",
      "n\n1\n2\n",
  };
  // Each reader prints the rows it reads as a Python list, one a line.
  const char* const check =
      "python3 -c 'import csv,sys; [print(r) for r in csv.reader(open(sys.argv[1], "
      "newline=\"\"))]' "
      "\"$1\" > py.txt && "
      "sqlite3 :memory: '.mode csv' \".import $1 t\" '.mode list' '.separator \"|\"' "
      "'.headers on' 'select * from t' | python3 -c 'import sys; "
      "[print(l.rstrip(\"\\n\").split(\"|\")) "
      "for l in sys.stdin]' > sq.txt";
  for (const char* text : files) {
    SCOPED_TRACE(text);
    const scoped_dir work;
    spit(work / "t.csv", text);
    spit(work / "check.sh", check);
    const outcome got = run_script(
        work / "",
        "\"$C\" import t.csv | \"$N\" - - | \"$C\" export - -o r.csv && bash check.sh t.csv && "
        "mv py.txt want_py.txt && mv sq.txt want_sq.txt && bash check.sh r.csv");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(slurp(work / "py.txt"), slurp(work / "want_py.txt"));
    EXPECT_EQ(slurp(work / "sq.txt"), slurp(work / "want_sq.txt"));
    EXPECT_NE(slurp(work / "py.txt").value_or(""), "");
  }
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
