// Runs the real natjoin binary on the query files under cases/, on join
// lines as users spell them, and on its command line.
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

// Mistakes in the arguments that a person makes on a first run are named:
// the files swapped before the output exists, an option, the query as its
// own output under another name, bytes that would act on the terminal.
TEST(CommandLine, ArgumentMistakesAreNamed) {
  const std::string failed = "scanner: failed expect\n";
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    const char* written;  // the file the run writes, or null
  } cases[] = {
      {{"o", "q"},
       failed,
       "natjoin: error: o: No such file or directory\n"
       "natjoin: note: q is a query file: are the arguments swapped? natjoin QUERY_FILE "
       "OUTPUT_FILE\n",
       nullptr},
      {{"-o", "o", "q"},
       failed,
       "natjoin: warning: arguments after the second are ignored: 'q'\n"
       "natjoin: error: -o: No such file or directory\n"
       "natjoin: note: natjoin takes no options but --help and --version: natjoin QUERY_FILE "
       "OUTPUT_FILE\n",
       nullptr},
      {{"q", "-o", "o"},
       "",
       "natjoin: warning: the output file is named '-o': natjoin takes no options, and writes its "
       "output to the file that its second argument names (natjoin QUERY_FILE OUTPUT_FILE)\n"
       "natjoin: warning: arguments after the second are ignored: 'o'\n",
       "-o"},
      {{"q", "./q"},
       "",
       "natjoin: warning: ./q is the query file q under another name: the result is written "
       "after the query, in that file\n",
       "q"},
      {{"q", "o", "\x1b[2J", "x\ty"},
       "",
       "natjoin: warning: arguments after the second are ignored: '\\x1b[2J' 'x\\ty'\n",
       "o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const scoped_dir work;
    spit(work / "q", example_query);
    const outcome got = run_natjoin(c.args, 0, {}, work / "");
    EXPECT_EQ(got.out, c.out);
    EXPECT_THAT(got.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(got.status, c.out.empty() ? 0 : 1);
    const std::string written = c.written != nullptr ? c.written : "";
    EXPECT_EQ(slurp(work / "q"), written == "q" ? example_output : example_query);
    if (!written.empty()) {
      EXPECT_EQ(slurp(work / written.c_str()), example_output);
    }
    if (written != "o") {
      EXPECT_FALSE(fs::exists(work / "o"));
    }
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

}  // namespace
}  // namespace natjoin
