// Runs the real natjoin binary where it replaces an output: the output file
// is replaced only when complete, and a run that fails or is killed leaves
// the output path exactly as it was.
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

using testing::product_query;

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

TEST(Replace, InterruptedRunLeavesTheOutputAsItWas) {
  const scoped_dir work;
  spit(work / "q", product_query(4000));  // about 150 MB of output
  for (const int signal_number : terminating_signals) {
    SCOPED_TRACE(signal_number);
    spit(work / "out", "old output");
    const pid_t pid =
        stopped_while_writing({(work / "q").string(), (work / "out").string()}, work / "");
    ASSERT_GT(pid, 0);
    ::kill(pid, signal_number);
    ::kill(pid, SIGCONT);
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
  const pid_t pid =
      stopped_while_writing({(work / "q").string(), (work / "out").string()}, work / "");
  ASSERT_GT(pid, 0);
  fs::resize_file(work / "q", 0);
  ::kill(pid, SIGCONT);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(slurp(work / "out"), slurp(work / "want"));
}

// A query of a MiB or more is mapped, under a lease: another program that
// truncates or rewrites it during the run waits until natjoin has its bytes,
// and the output is that of the query as read.
TEST(Replace, MappedQueryChangedDuringTheRunGivesTheOutputOfItsBytes) {
  const scoped_dir work;
  std::string query = "join(a, b)\na(x int)\n";
  for (int i = 0; i < 300'000; ++i) query += std::to_string(i) + "\n";
  // 40 rows: an output of 12 million rows, written long after the query's
  // copy has begun.
  query += "\nb(y int)\n";
  for (int i = 0; i < 40; ++i) query += std::to_string(i) + "\n";
  spit(work / "copy", query);
  ASSERT_EQ(run_natjoin({(work / "copy").string(), (work / "want").string()}).status, 0);
  const std::optional<std::string> want = slurp(work / "want");
  const struct {
    const char* name;
    void (*change)(const fs::path&);
  } changes[] = {
      {"truncated", [](const fs::path& q) { fs::resize_file(q, 0); }},
      {"rewritten", [](const fs::path& q) { spit(q, "join(z)\nz(k int)\n1\n"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    spit(work / "q", query);
    const pid_t pid =
        stopped_while_writing({(work / "q").string(), (work / "out").string()}, work / "");
    ASSERT_GT(pid, 0);
    // The change waits for the lease, which the kernel shows as breaking.
    std::thread change([&] { c.change(work / "q"); });
    bool breaking = false;
    for (int i = 0; i < 10000 && !breaking; ++i) {
      breaking = slurp("/proc/locks").value_or("").find("BREAKING") != std::string::npos;
      if (!breaking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(breaking);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(wait_for(pid), 0);
    change.join();
    EXPECT_TRUE(slurp(work / "out") == want);  // compared, not printed: megabytes
  }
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
    // Stopped as it begins to write, then let go on for a while: the signal
    // comes at a different point of the run each time, at its first write
    // the first time.
    int ended = -1;
    const pid_t pid =
        stopped_while_writing({(work / "q").string(), (work / "link").string()}, work / "", &ended);
    if (pid < 0) {  // it wrote its 20 MB before it could be stopped: a run as any
      EXPECT_EQ(ended, 0);
      EXPECT_TRUE(slurp(work / "q") == want);
      continue;
    }
    if (delay_ms > 0) {
      ::kill(pid, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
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
  const pid_t pid =
      stopped_while_writing({(work / "q").string(), (work / "out").string()}, work / "");
  ASSERT_GT(pid, 0);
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

}  // namespace
}  // namespace natjoin
