// Runs the real natjoin binary on the query files under cases/ and on the
// situations that need more than a query file (arguments, unwritable
// outputs, one path for both files).
//
// A case is a directory: `query` (the query file), `stdout` and `status`
// (what natjoin prints and returns), and `output` (the expected output file)
// or no `output` when the run must not create or touch one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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
  int status = -1;
};

// Runs natjoin with `args`, standard output captured through a file; with
// `memory_limit_kib`, under that limit of address space.
outcome run_natjoin(const std::vector<std::string>& args, long memory_limit_kib = 0) {
  const scoped_dir dir;
  const std::string captured = (dir / "stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> all = {NATJOIN_BINARY};
  if (memory_limit_kib > 0) {
    all = {"/bin/sh", "-c",
           "ulimit -v " + std::to_string(memory_limit_kib) + " && exec \"$0\" \"$@\"",
           NATJOIN_BINARY};
  }
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  outcome result;
  if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(captured).value_or("");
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

  const scoped_dir work;
  const std::string query = (work / "query").string();
  const std::string output = (work / "output").string();
  spit(query, slurp(dir / "query").value());

  outcome got = run_natjoin({query, output});
  EXPECT_EQ(got.out, want_out);
  EXPECT_EQ(got.status, want_status);
  EXPECT_EQ(slurp(output), want);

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

TEST(CommandLine, ArgumentsHelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{}, "usage: natjoin QUERY_FILE OUTPUT_FILE\n", 1},
      {{"only-one"}, "usage: natjoin QUERY_FILE OUTPUT_FILE\n", 1},
      {{"--help"}, "usage: natjoin QUERY_FILE OUTPUT_FILE\n", 0},
      {{"--version"}, "natjoin " NATJOIN_VERSION "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const outcome got = run_natjoin(c.args);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST(CommandLine, ArgumentsAfterTheSecondChangeNothing) {
  const scoped_dir work;
  spit(work / "q", example_query);
  const outcome got = run_natjoin({(work / "q").string(), (work / "o").string(), "--help", "x"});
  EXPECT_EQ(got.out, "");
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

TEST(Files, RunningOutOfMemoryIsReported) {
#ifdef NATJOIN_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  // Two tables without a common column: 400 million joined rows.
  std::string query = "join(a, b)\na(x int)\n";
  for (int i = 0; i < 20000; ++i) query += "1\n";
  query += "\nb(y int)\n";
  for (int i = 0; i < 20000; ++i) query += "2\n";
  const scoped_dir work;
  spit(work / "q", query);
  spit(work / "o", "untouched");
  const outcome got = run_natjoin({(work / "q").string(), (work / "o").string()}, 512L * 1024);
  EXPECT_EQ(got.out, "driver: out of memory\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(slurp(work / "o"), "untouched");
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
