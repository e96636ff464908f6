// The write path under failure: each system call of the output file fails in
// turn, in-process, and every time the run must end with the error line,
// the output exactly as it was and no temporary file left behind.
#include "output/output_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/run.h"
#include "files.h"
#include "queries.h"

namespace natjoin {
namespace {

namespace fs = std::filesystem;

// Call number `fail_at` (counted over all calls) fails with `fail_errno`.
int calls_made = 0;
int fail_at = 0;
int fail_errno = EIO;

bool fails() {
  if (++calls_made != fail_at) return false;
  errno = fail_errno;
  return true;
}

const file_calls failing_calls{
    [](const char* path, int flags, mode_t mode) {
      return fails() ? -1 : system_file_calls().open(path, flags, mode);
    },
    [](int dir, const char* name, mode_t mode) {
      return fails() ? -1 : system_file_calls().make_temp(dir, name, mode);
    },
    [](int fd, const void* data, std::size_t size) -> ssize_t {
      return fails() ? -1 : system_file_calls().write(fd, data, size);
    },
    [](int fd, uid_t owner, gid_t group) {
      return fails() ? -1 : system_file_calls().fchown(fd, owner, group);
    },
    [](int fd, mode_t mode) { return fails() ? -1 : system_file_calls().fchmod(fd, mode); },
    [](int fd) {
      if (!fails()) return system_file_calls().close(fd);
      ::close(fd);  // as on Linux: the descriptor is gone all the same
      return -1;
    },
    [](int dir, const char* from, const char* to) {
      return fails() ? -1 : system_file_calls().rename(dir, from, to);
    },
    [](int fd, off_t length) { return fails() ? -1 : system_file_calls().ftruncate(fd, length); },
    [](int fd, int mode, off_t offset, off_t length) {
      return fails() ? -1 : system_file_calls().fallocate(fd, mode, offset, length);
    },
    [](const char* path) { return fails() ? -1 : system_file_calls().may_write(path); },
};

using testing::slurp;

// About 2 MB of output, so that the output leaves in several writes.
std::string large_query() { return testing::product_query(500); }

class WritePath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("natjoin-write-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "query", std::ios::binary) << large_query();
    // The system's temporary directory too is watched for leftovers.
    fs::create_directories(temp_dir());
    const char* const tmpdir = std::getenv("TMPDIR");
    saved_tmpdir_ = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", temp_dir().c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  fs::path temp_dir() const { return dir_ / "tmp"; }

  struct outcome {
    int status;
    std::string out;
    std::string err;
  };

  // Runs natjoin on `query` (the fixture's by default) and `output`,
  // making its system calls through `calls`.
  outcome run_through(const fs::path& output, const file_calls& calls,
                      const fs::path& query = {}) const {
    const std::string q = (query.empty() ? dir_ / "query" : query).string();
    const std::string o = output.string();
    const char* const args[] = {"natjoin", q.c_str(), o.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    const int status = run(args, out, err, calls);
    return {status, out.str(), err.str()};
  }

  // Runs natjoin through `calls` over an existing output, which must then
  // be the same file, holding the complete output (as "want"), with
  // nothing left behind here or in $TMPDIR.
  void expect_written_in_place(const file_calls& calls) const {
    const fs::path path = dir_ / "existing";
    std::ofstream(path) << "old bytes";
    struct stat before {};
    ::stat(path.c_str(), &before);
    EXPECT_EQ(run_through(path, calls).status, 0);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(slurp(path) == slurp(dir_ / "want"));  // not printed: 2 MB
    EXPECT_EQ(file_count(), 4U);                       // query, want, existing, tmp
    EXPECT_TRUE(fs::is_empty(temp_dir()));
  }

  // The same, call number `fail` failing with `error_number`.
  outcome run_with(const fs::path& output, int fail, int error_number = EIO) const {
    calls_made = 0;
    fail_at = fail;
    fail_errno = error_number;
    outcome got = run_through(output, failing_calls);
    fail_at = 0;
    return got;
  }

  std::size_t file_count() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}));
  }

  fs::path dir_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(WritePath, EveryFailingCallLeavesTheOutputAsItWas) {
  const std::string expected_tail = "\n\nresult(x int, y int)\n0,0\n";
  // The query as its output through a second name is written in place,
  // after its own bytes: a failure must cut it back to them.
  for (const std::string output : {"existing", "new", "query", "query_link"}) {
    SCOPED_TRACE(output);
    std::ofstream(dir_ / "query", std::ios::binary) << large_query();
    const fs::path path = dir_ / output;
    if (output == "existing") std::ofstream(path) << "old bytes";
    if (output == "query_link") fs::create_hard_link(dir_ / "query", path);
    const std::optional<std::string> before = slurp(path);
    const std::size_t files_before = file_count();
    int points = 0;
    for (int k = 1;; ++k) {
      const outcome got = run_with(path, k);
      if (calls_made < k) {  // no call failed: the run is complete
        EXPECT_EQ(got.status, 0);
        EXPECT_NE(slurp(path).value_or("").find(expected_tail), std::string::npos);
        break;
      }
      SCOPED_TRACE("failing call " + std::to_string(k));
      ++points;
      ASSERT_EQ(got.status, 1);
      ASSERT_EQ(got.out, "driver: cannot write output file\n");
      ASSERT_THAT(got.err, ::testing::EndsWith("natjoin: error: " + path.string() +
                                               ": Input/output error\n"));
      ASSERT_EQ(slurp(path), before);
      ASSERT_EQ(file_count(), files_before);  // no temporary file left
    }
    // create, three writes at least, chown or chmod, close, rename
    EXPECT_GE(points, 6);
  }
}

// An output with a second name is copied over in place from a complete
// temporary file, after a backup of its old bytes. Whichever call fails,
// the file holds its old bytes, exactly, and nothing is left behind, in
// its directory or in $TMPDIR; an old output longer than the new loses
// its tail only when the run succeeds.
TEST_F(WritePath, FailedCopyInPlacePutsTheOldBytesBack) {
  ASSERT_EQ(run_with(dir_ / "want", 0).status, 0);
  const std::string want = slurp(dir_ / "want").value();
  const fs::path path = dir_ / "existing";
  for (const std::string& old : {std::string("old bytes"), std::string(want.size() + 4096, 'o')}) {
    SCOPED_TRACE(old.size());
    int points = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE("failing call " + std::to_string(k));
      fs::remove(dir_ / "other");
      std::ofstream(path, std::ios::binary) << old;
      fs::create_hard_link(path, dir_ / "other");
      const outcome got = run_with(path, k);
      if (calls_made < k) {
        EXPECT_EQ(got.status, 0);
        EXPECT_TRUE(slurp(dir_ / "other") == want);  // not printed: 2 MB
        break;
      }
      ++points;
      ASSERT_EQ(got.status, 1);
      ASSERT_EQ(got.out, "driver: cannot write output file\n");
      ASSERT_EQ(got.err.find("damaged"), std::string::npos);
      ASSERT_TRUE(slurp(path) == old);
      ASSERT_EQ(file_count(), 5U);  // query, want, existing, other, tmp
      ASSERT_TRUE(fs::is_empty(temp_dir()));
    }
    // The temporary file's writes, the lock, the reservation, the backup's
    // creation and writes, the copy's writes, the final length, the close.
    EXPECT_GE(points, 12);
  }
}

// Where the old bytes cannot go back either, nothing is removed: standard
// error says that the output is damaged, and where the complete output and
// the old bytes are.
TEST_F(WritePath, DamagedOutputSaysWhereEverythingIs) {
  ASSERT_EQ(run_with(dir_ / "want", 0).status, 0);
  file_calls failing = system_file_calls();
  failing.ftruncate = [](int, off_t) {
    errno = EIO;
    return -1;
  };
  const fs::path path = dir_ / "existing";
  std::ofstream(path) << "old bytes";
  fs::create_hard_link(path, dir_ / "other");
  const outcome got = run_through(path, failing);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "driver: cannot write output file\n");
  const std::string said = got.err;
  const std::string output_at = "The complete output is in ";
  const std::string backup_at = "; its old bytes, after the first line, are in ";
  const std::size_t a = said.find(output_at);
  const std::size_t b = said.find(backup_at);
  ASSERT_NE(a, std::string::npos) << said;
  ASSERT_NE(b, std::string::npos) << said;
  EXPECT_NE(said.find("natjoin: " + path.string() + " is damaged"), std::string::npos) << said;
  const std::string kept = said.substr(a + output_at.size(), b - a - output_at.size());
  const std::string backup =
      said.substr(b + backup_at.size(), said.find('\n', b) - b - backup_at.size());
  EXPECT_EQ(fs::path(kept).filename().string().rfind("existing.natjoin-", 0), 0U);
  EXPECT_TRUE(slurp(kept) == slurp(dir_ / "want"));
  const std::string saved = slurp(backup).value_or("");
  EXPECT_EQ(saved.substr(saved.find('\n') + 1), "old bytes");
  // Visible names: no later run takes them for leftovers.
  EXPECT_EQ(run_with(path, 0).status, 0);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(backup));
}

// A rename that the file system or the directory refuses for this path (a
// bind mount, an append-only or sticky directory) leaves the output to be
// copied over: the run still succeeds, and leaves no file behind.
TEST_F(WritePath, RefusedRenameIsCopiedOver) {
  ASSERT_EQ(run_with(dir_ / "want", 0).status, 0);
  for (const int refusal : {EBUSY, EXDEV, EPERM, EACCES}) {
    SCOPED_TRACE(refusal);
    static int refused_errno;
    refused_errno = refusal;
    file_calls refusing = system_file_calls();
    refusing.rename = [](int, const char*, const char*) {
      errno = refused_errno;
      return -1;
    };
    expect_written_in_place(refusing);
  }
}

// Once the output is in place, a terminating signal no longer makes the run
// a failure: they stay blocked to the end of the process. A failed run
// leaves them as they were.
TEST_F(WritePath, OutputInPlaceBlocksTerminatingSignals) {
  const auto blocked = [] {
    sigset_t now;
    ::sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1;
  };
  sigset_t terminating;
  sigemptyset(&terminating);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&terminating, s);
  ::sigprocmask(SIG_UNBLOCK, &terminating, nullptr);  // as a test after another finds them
  EXPECT_EQ(run_with(dir_ / "out", 1).status, 1);
  EXPECT_FALSE(blocked());
  EXPECT_EQ(run_with(dir_ / "out", 0).status, 0);
  EXPECT_TRUE(blocked());
}

// A temporary file whose lock can be taken was left by a dead run and is
// removed, with a word on standard error; one whose lock is held is a live
// run's, and stays.
// Only a file that a run of this user could have made (its own, mode 0600,
// one link) is taken for a leftover; any other is kept and named.
TEST_F(WritePath, LeftoversOfDeadRunsAreRemovedLiveOnesKept) {
  const fs::path dead = dir_ / ".out.natjoin-abcdef";
  const fs::path live = dir_ / ".out.natjoin-ghijkl";
  const fs::path unrelated = dir_ / ".other.natjoin-abcdef";
  const fs::path shared = dir_ / ".out.natjoin-mnopqr";
  for (const fs::path& p : {dead, live, unrelated, shared}) {
    std::ofstream(p) << "partial";
    ::chmod(p.c_str(), p == shared ? 0644 : 0600);
  }
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const outcome got = run_with(dir_ / "out", 0);
  ::close(held);
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_THAT(got.err,
              ::testing::HasSubstr("natjoin: removed " + dead.string() +
                                   ", a temporary file of an earlier run that was killed\n"));
  EXPECT_EQ(got.err.find(live.string()), std::string::npos);
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: ignored " + shared.string() +
                                            ": its mode is 0644, not 0600"));
}

// A directory that takes no new file refuses it with EACCES, or with EPERM
// (immutable, or as some file systems do): the temporary file goes to
// $TMPDIR, the output is written in place, and nothing stays in either.
TEST_F(WritePath, DirectoryThatTakesNoNewFileIsWrittenInPlace) {
  ASSERT_EQ(run_with(dir_ / "want", 0).status, 0);
  for (const int refusal : {EACCES, EPERM}) {
    SCOPED_TRACE(refusal);
    static int refused_errno;
    static int made;
    refused_errno = refusal;
    made = 0;
    file_calls refusing = system_file_calls();
    refusing.make_temp = [](int dir, const char* name, mode_t mode) {
      if (++made > 1) return system_file_calls().make_temp(dir, name, mode);
      errno = refused_errno;
      return -1;
    };
    expect_written_in_place(refusing);
  }
}

// An output the caller may not write is refused before anything is
// written, whoever the caller is.
TEST_F(WritePath, OutputTheCallerMayNotWriteIsRefused) {
  file_calls refusing = system_file_calls();
  refusing.may_write = [](const char*) {
    errno = EACCES;
    return -1;
  };
  const fs::path path = dir_ / "read-only";
  std::ofstream(path) << "old bytes";
  const outcome got = run_through(path, refusing);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "driver: cannot write output file\n");
  EXPECT_THAT(got.err, ::testing::EndsWith(path.string() + ": Permission denied\n"));
  EXPECT_EQ(slurp(path), "old bytes");
  EXPECT_EQ(file_count(), 3U);
}

TEST_F(WritePath, AnOwnerThatCannotBeKeptIsNoFailure) {
  // As for a caller without the right to give files away.
  file_calls refused = system_file_calls();
  refused.fchown = [](int, uid_t, gid_t) {
    errno = EPERM;
    return -1;
  };
  const fs::path path = dir_ / "existing";
  std::ofstream(path) << "old bytes";
  ::chmod(path.c_str(), 0640);
  const outcome got = run_through(path, refused);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err.find(path.string()), std::string::npos);  // nothing about the output
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  EXPECT_NE(slurp(path), "old bytes");
}

}  // namespace

// What a run in a child process does at the k-th write to the file that
// `target_inode` names: ends by a signal, or waits for a byte on a pipe.
ino_t target_inode = 0;
int act_at = 0;
int act_signal = 0;
int hold_fd = -1;
int target_writes = 0;

const file_calls acting_calls{
    system_file_calls().open,
    system_file_calls().make_temp,
    [](int fd, const void* data, std::size_t size) -> ssize_t {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && info.st_ino == target_inode && ++target_writes == act_at) {
        char byte;
        if (hold_fd >= 0 && ::read(hold_fd, &byte, 1) < 0) return -1;
        if (act_signal != 0) ::kill(::getpid(), act_signal);
      }
      return system_file_calls().write(fd, data, size);
    },
    system_file_calls().fchown,
    system_file_calls().fchmod,
    system_file_calls().close,
    system_file_calls().rename,
    system_file_calls().ftruncate,
    system_file_calls().fallocate,
    system_file_calls().may_write,
};

class InPlace : public WritePath {
 protected:
  // start(), the run held at its second write to the target until a byte
  // is written to `release`, which the caller then closes.
  pid_t start_held(const fs::path& query, const fs::path& output, const fs::path& err_path,
                   int& release) {
    int hold[2];
    if (::pipe(hold) != 0) throw std::runtime_error("pipe");
    act_at = 2;
    hold_fd = hold[0];
    const pid_t pid = start(query, output, err_path);
    hold_fd = -1;
    ::close(hold[0]);
    release = hold[1];
    return pid;
  }

  // Runs natjoin on `query` and `output` in a child process; returns its
  // pid. Standard error goes to `err_path`.
  pid_t start(const fs::path& query, const fs::path& output, const fs::path& err_path) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const std::string q = query.string();
    const std::string o = output.string();
    const char* const args[] = {"natjoin", q.c_str(), o.c_str()};
    std::ostringstream out;
    std::ofstream err(err_path);
    // A run in this process before may have succeeded, which leaves the
    // terminating signals blocked.
    sigset_t terminating;
    sigemptyset(&terminating);
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&terminating, s);
    ::sigprocmask(SIG_UNBLOCK, &terminating, nullptr);
    const int status = run(args, out, err, acting_calls);
    err.flush();
    ::_exit(status);
  }

  static int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

  void SetUp() override {
    WritePath::SetUp();
    ASSERT_EQ(run_with(dir_ / "want", 0).status, 0);
    want_ = slurp(dir_ / "want").value();
  }

  // A hard-linked output holding `old`.
  fs::path linked(const std::string& old) {
    fs::path path = dir_ / "existing";
    fs::remove(path);
    fs::remove(dir_ / "other");
    std::ofstream(path, std::ios::binary) << old;
    fs::create_hard_link(path, dir_ / "other");
    struct stat info {};
    ::stat(path.c_str(), &info);
    target_inode = info.st_ino;
    return path;
  }

  // Kills (SIGKILL) a run copying the output over the hard-linked `old`
  // at its `at`-th write there, and returns the output's path: the file is
  // then half-written, its backup and the complete output beside it.
  fs::path killed_copy(const std::string& old, int at = 3) {
    fs::path path = linked(old);
    act_at = at;
    act_signal = SIGKILL;
    EXPECT_EQ(wait_for(start(dir_ / "query", path, dir_ / "err")), 128 + SIGKILL);
    act_signal = 0;
    fs::remove(dir_ / "err");
    return path;
  }

  // The one file in `dir` whose name begins with `prefix`, or an empty path.
  static fs::path named(const fs::path& dir, const std::string& prefix) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(prefix)) found = entry.path();
    }
    return found;
  }

  fs::path backup() const { return named(dir_, ".existing.natjoin-old-"); }

  // The backup's first line with its field `field` (counted from 0 after
  // "natjoin backup 2") set to `value`.
  static void set_field(const fs::path& backup, int field, const std::string& value) {
    std::string bytes = slurp(backup).value();
    std::istringstream line(bytes.substr(0, bytes.find('\n')));
    std::vector<std::string> words(std::istream_iterator<std::string>(line), {});
    words.at(3 + static_cast<std::size_t>(field)) = value;
    std::string header;
    for (const std::string& w : words) header += (header.empty() ? "" : " ") + w;
    header.resize(511, ' ');
    std::ofstream(backup, std::ios::binary) << header << '\n' << bytes.substr(512);
  }

  // Runs natjoin as the user nobody, in a child, on `query` and `output`;
  // returns its status, standard output in `out`.
  int run_as_nobody(const fs::path& query, const fs::path& output, std::string& out) {
    const fs::path out_path = temp_dir() / "nobody.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
      const std::string q = query.string();
      const std::string o = output.string();
      const char* const args[] = {"natjoin", q.c_str(), o.c_str()};
      std::ostringstream text;
      std::ofstream err(temp_dir() / "nobody.err");
      const int status = run(args, text, err, system_file_calls());
      std::ofstream(out_path) << text.str();
      ::_exit(status);
    }
    const int status = wait_for(pid);
    out = slurp(out_path).value_or("");
    return status;
  }

  std::string want_;
};

// A signal at any moment of the copy over the old bytes puts them back.
TEST_F(InPlace, SignalDuringTheCopyPutsTheOldBytesBack) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    for (const int k : {1, 2, 4, 8}) {
      SCOPED_TRACE(std::to_string(signal_number) + " at write " + std::to_string(k));
      const fs::path path = linked("old bytes");
      act_at = k;
      act_signal = signal_number;
      const pid_t pid = start(dir_ / "query", path, dir_ / "err");
      EXPECT_EQ(wait_for(pid), 128 + signal_number);
      EXPECT_TRUE(slurp(path) == "old bytes");  // not printed: megabytes when it fails
      fs::remove(dir_ / "err");
      EXPECT_EQ(file_count(), 5U);  // query, want, existing, other, tmp
      EXPECT_TRUE(fs::is_empty(temp_dir()));
    }
  }
  act_signal = 0;
}

// After SIGKILL the old bytes wait in the backup, and the next run that
// writes the output, or reads it as its query, puts them back first.
TEST_F(InPlace, KilledCopyIsRepairedByTheNextRun) {
  for (const bool next_writes_it : {true, false}) {
    SCOPED_TRACE(next_writes_it ? "the next run writes it" : "the next run reads it");
    const std::string old(want_.size() * 2, 'o');
    const fs::path path = linked(old);
    act_at = 3;
    act_signal = SIGKILL;
    EXPECT_EQ(wait_for(start(dir_ / "query", path, dir_ / "err")), 128 + SIGKILL);
    act_signal = 0;
    ASSERT_FALSE(slurp(path) == old);  // half-written
    const outcome got =
        next_writes_it ? run_with(path, 0) : run_through(dir_ / "new", system_file_calls(), path);
    EXPECT_THAT(got.err,
                ::testing::HasSubstr("natjoin: put back the old bytes of " + path.string() +
                                     " from " + dir_.string() + "/.existing.natjoin-old-"));
    if (next_writes_it) {
      EXPECT_EQ(got.status, 0);
      EXPECT_TRUE(slurp(dir_ / "other") == want_);
    } else {
      EXPECT_EQ(got.status, 1);  // the old bytes are no query
      EXPECT_TRUE(slurp(dir_ / "other") == old);
    }
    fs::remove(dir_ / "err");
    EXPECT_EQ(file_count(), 5U);
  }
}

// Whether a process comes to wait on a file's lock (flock) within ten
// seconds: the kernel lists a waiter with "->" in /proc/locks.
bool queued_on_a_lock() {
  for (int i = 0; i < 10000; ++i) {
    if (slurp("/proc/locks").value_or("").find("-> FLOCK") != std::string::npos) return true;
    ::usleep(1000);
  }
  return false;
}

// Two runs on one file written in place take turns: the one held in its
// copy finishes first, then the other writes all of its own output.
TEST_F(InPlace, RunsOnOneFileInPlaceTakeTurns) {
  const fs::path path = linked("old bytes");
  std::ofstream(dir_ / "second") << "join(a)\na(x int)\n7\n";
  int release = -1;
  const pid_t first = start_held(dir_ / "query", path, dir_ / "err1", release);
  // Until the first run holds its backup, it holds no turn either.
  bool holding = false;
  for (int i = 0; i < 20000 && !holding; ++i) {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      holding = holding || entry.path().filename().string().starts_with(".existing.natjoin-old-");
    }
    if (!holding) ::usleep(1000);
  }
  ASSERT_TRUE(holding);
  const pid_t second = start(dir_ / "second", path, dir_ / "err2");
  EXPECT_TRUE(queued_on_a_lock());  // the second run waits for its turn
  ASSERT_EQ(::write(release, "x", 1), 1);
  ::close(release);
  EXPECT_EQ(wait_for(first), 0);
  EXPECT_EQ(wait_for(second), 0);
  EXPECT_EQ(slurp(dir_ / "other"), "join(a)\na(x int)\n7\n\n\nresult(x int)\n7\n");
}

// A file named as a backup that no run of this user made, planted by another
// user in a shared directory and naming the query's device and inode, is
// never applied nor removed: it is named, and the run goes on.
TEST_F(InPlace, BackupPlantedByAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant the file as the user nobody";
  const std::string query = slurp(dir_ / "query").value();
  struct stat info {};
  ::stat((dir_ / "query").c_str(), &info);
  ::chmod(temp_dir().c_str(), 01777);
  ::chmod(dir_.c_str(), 0755);
  const fs::path planted = temp_dir() / ".query.natjoin-old-abcdef";
  const fs::path link = temp_dir() / ".query.natjoin-old-ghijkl";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    std::string header = "natjoin backup 2 " + std::to_string(info.st_dev) + " " +
                         std::to_string(info.st_ino) + " 0 6 0 6 1 0 0 abcdefghijklmnop 1 x";
    header.resize(511, ' ');
    std::ofstream(planted, std::ios::binary) << header << "\nPWNED!";
    ::chmod(planted.c_str(), 0600);
    fs::create_symlink(dir_ / "query", link);
    ::_exit(0);
  }
  ASSERT_EQ(wait_for(pid), 0);
  const outcome got = run_through(dir_ / "new", system_file_calls());
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(slurp(dir_ / "query") == query);
  EXPECT_TRUE(fs::exists(planted));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: ignored " + planted.string() +
                                            ": it belongs to user 65534"));
  EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: ignored " + link.string() +
                                            ": it is a symbolic link"));
  fs::remove(planted);
  fs::remove(link);
}

// The next run of any kind puts the old bytes back before anything else,
// through any name of the file: one that writes it through its other name,
// one that reads it, one whose query has an error.
TEST_F(InPlace, KilledCopyIsRepairedFirstThroughAnyName) {
  const std::string old(want_.size() * 2, 'o');
  struct next_run {
    const char* name;
    const char* query;   // fixture file, or text written to "bad"
    const char* output;  // in dir_
    int status;
  };
  for (const next_run& next : {next_run{"writes the other name", "query", "other", 0},
                               next_run{"reads it", "existing", "new", 1},
                               next_run{"has an error", "join(", "existing", 1}}) {
    SCOPED_TRACE(next.name);
    const fs::path path = killed_copy(old);
    ASSERT_FALSE(slurp(path) == old);
    fs::path query = dir_ / next.query;
    if (!fs::exists(query)) {
      query = dir_ / "bad";
      std::ofstream(query) << next.query;
    }
    const outcome got = run_through(dir_ / next.output, system_file_calls(), query);
    EXPECT_EQ(got.status, next.status);
    EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: put back the old bytes of "));
    EXPECT_TRUE(slurp(path) == (next.status == 0 ? want_ : old));
    EXPECT_TRUE(backup().empty());
    // Nothing is left to put back: a later reader changes nothing.
    const outcome later = run_through(dir_ / "new", system_file_calls(), path);
    EXPECT_EQ(later.err.find("put back"), std::string::npos);
    EXPECT_TRUE(slurp(path) == (next.status == 0 ? want_ : old));
    fs::remove(dir_ / "new");
    fs::remove(dir_ / "bad");
  }
}

// A kill at any write of the copy, over a longer or a shorter file, leaves
// what the next run puts back whole.
TEST_F(InPlace, KillAtAnyWriteIsRepaired) {
  for (const std::size_t size : {std::size_t{9}, want_.size() / 3, want_.size() * 2}) {
    const std::string old(size, 'o');
    for (const int at : {1, 2, 5, 8}) {
      SCOPED_TRACE(std::to_string(size) + " old bytes, killed at write " + std::to_string(at));
      const fs::path path = killed_copy(old, at);
      const outcome got = run_through(dir_ / "new", system_file_calls(), path);
      EXPECT_TRUE(slurp(path) == old);
      EXPECT_TRUE(backup().empty());
      EXPECT_EQ(got.err.find("left"), std::string::npos) << got.err;
    }
  }
}

// What the file holds now is not what the killed run left: it is never
// touched, and the backup stays, visible.
TEST_F(InPlace, FileChangedSinceTheKillIsLeftAlone) {
  const std::string old(want_.size() * 2, 'o');
  const std::string edit = "join(a)\na(x int)\n7\n";
  struct change {
    const char* name;
    void (*apply)(const fs::path& file, const fs::path& backup, const std::string& edit);
  };
  const change changes[] = {
      {"rewritten by hand",
       [](const fs::path& file, const fs::path&, const std::string& text) {
         std::ofstream(file, std::ios::binary) << text;  // the same inode, its mark kept
       }},
      {"a new file given the old inode number",
       [](const fs::path& file, const fs::path& backup, const std::string& text) {
         fs::remove(file);
         fs::remove(file.parent_path() / "other");
         std::ofstream(file, std::ios::binary) << text;
         struct stat info {};
         ::stat(file.c_str(), &info);
         set_field(backup, 1, std::to_string(info.st_ino));
       }},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    const fs::path path = killed_copy(old);
    c.apply(path, backup(), edit);
    const outcome got = run_through(dir_ / "new", system_file_calls(), path);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(slurp(path), edit);
    EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: left " + path.string() + " as it is"));
    const fs::path kept = named(dir_, "existing.natjoin-old-");
    ASSERT_FALSE(kept.empty());
    const std::string saved = slurp(kept).value();
    EXPECT_TRUE(saved.substr(512) == old);
    fs::remove(kept);
    fs::remove(dir_ / "new");
  }
}

// A backup that names another file, by its device or by its inode alone, is
// not this file's; one cut short or damaged is never applied: the run stops,
// the file and the backup as they are.
TEST_F(InPlace, BackupOfAnotherFileOrDamagedIsNeverApplied) {
  const std::string old(want_.size() * 2, 'o');
  for (const int field : {0, 1}) {
    SCOPED_TRACE(field == 0 ? "another device" : "another inode");
    const fs::path path = killed_copy(old);
    const std::string half = slurp(path).value();
    struct stat info {};
    ::stat(path.c_str(), &info);
    set_field(backup(), field, std::to_string(field == 0 ? info.st_dev + 1 : info.st_ino + 1));
    ::removexattr(path.c_str(), "user.natjoin.backup");  // as on another file
    const outcome got = run_through(dir_ / "new", system_file_calls(), path);
    EXPECT_TRUE(slurp(path) == half);
    EXPECT_EQ(got.err.find("put back the old bytes"), std::string::npos);
    fs::remove(backup());
    fs::remove(named(dir_, ".existing.natjoin-"));
  }
  struct damage {
    const char* name;
    void (*apply)(const fs::path& backup);
  };
  for (const damage& d :
       {damage{"cut short", [](const fs::path& b) { fs::resize_file(b, fs::file_size(b) - 100); }},
        damage{"a byte changed", [](const fs::path& b) {
                 std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(600);
                 f.put('x');
               }}}) {
    SCOPED_TRACE(d.name);
    const fs::path path = killed_copy(old);
    const std::string half = slurp(path).value();
    const fs::path b = backup();
    d.apply(b);
    for (const bool writes : {true, false}) {
      const outcome got =
          writes ? run_with(path, 0) : run_through(dir_ / "new", system_file_calls(), path);
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out,
                writes ? "driver: cannot write output file\n" : "scanner: failed expect\n");
      EXPECT_THAT(got.err, ::testing::HasSubstr("cut short or damaged"));
      EXPECT_THAT(got.err, ::testing::HasSubstr(b.string()));
      EXPECT_TRUE(slurp(path) == half);
      EXPECT_TRUE(fs::exists(b));
    }
    fs::remove(b);
    fs::remove(named(dir_, ".existing.natjoin-"));
  }
}

// The query written in place as its own output, killed; the user then saves
// a longer query into it: the next run neither cuts it nor runs on less.
TEST_F(InPlace, QueryOwnOutputSavedLongerIsKept) {
  const fs::path self = dir_ / "self";
  std::ofstream(self, std::ios::binary) << large_query();
  fs::create_hard_link(self, dir_ / "self2");
  struct stat info {};
  ::stat(self.c_str(), &info);
  target_inode = info.st_ino;
  act_at = 2;
  act_signal = SIGKILL;
  EXPECT_EQ(wait_for(start(self, self, dir_ / "err")), 128 + SIGKILL);
  act_signal = 0;
  const std::string longer = large_query() + "\nc(z int)\n1\n";
  std::ofstream(self, std::ios::binary) << longer;
  const outcome got = run_through(self, system_file_calls(), self);
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(slurp(self).value().starts_with(longer + "\n\n"));
  EXPECT_THAT(got.err, ::testing::HasSubstr("natjoin: left " + self.string() + " as it is"));
  fs::remove(named(dir_, "self.natjoin-old-"));
}

// A reader that cannot read the backup a killed run left (another user's)
// does not take the half-written file for a query.
TEST_F(InPlace, ReaderWhoCannotReadTheBackupStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to read as the user nobody";
  const fs::path path = killed_copy(std::string(want_.size() * 2, 'o'));
  const std::string half = slurp(path).value();
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  ::chmod(temp_dir().c_str(), 01777);
  std::string out;
  EXPECT_EQ(run_as_nobody(path, temp_dir() / "result", out), 1);
  EXPECT_EQ(out, "scanner: failed expect\n");
  const std::string err = slurp(temp_dir() / "nobody.err").value_or("");
  EXPECT_THAT(err, ::testing::HasSubstr(path.string() + " may be half-written"));
  EXPECT_THAT(err, ::testing::HasSubstr(backup().string()));
  EXPECT_FALSE(fs::exists(temp_dir() / "result"));
  EXPECT_TRUE(slurp(path) == half);
  for (const char* f : {"nobody.err", "nobody.out"}) fs::remove(temp_dir() / f);
}

// A reader waits for a run that writes its query in place, and reads the
// file whole: the two never run at once.
TEST_F(InPlace, ReaderWaitsForTheWriterInPlace) {
  const fs::path path = linked("old bytes");
  int release = -1;
  const pid_t writer = start_held(dir_ / "query", path, dir_ / "err1", release);
  while (backup().empty()) ::usleep(1000);  // the writer holds its turn
  const pid_t reader = start(path, dir_ / "read", dir_ / "err2");
  EXPECT_TRUE(queued_on_a_lock());
  ASSERT_EQ(::write(release, "x", 1), 1);
  ::close(release);
  EXPECT_EQ(wait_for(writer), 0);
  EXPECT_EQ(wait_for(reader), 0);
  EXPECT_TRUE(slurp(path) == want_);
  EXPECT_TRUE(slurp(dir_ / "read").value_or("").starts_with(want_ + "\n\n"));
}

// A descriptor open for reading and writing short of its file's end is
// written as any file in place: a signal, or a kill and the next run that
// names the file, leave its bytes as they were, its tail included.
TEST_F(InPlace, DescriptorOpenForReadingAndWritingKeepsWhatItOverwrites) {
  const std::string old = std::string(want_.size() / 2, 'o') + "tail\n";
  for (const int signal_number : {SIGTERM, SIGKILL}) {
    for (const int k : {1, 3}) {
      SCOPED_TRACE(std::to_string(signal_number) + " at write " + std::to_string(k));
      const fs::path path = dir_ / "rw";
      std::ofstream(path, std::ios::binary) << old;
      struct stat info {};
      ::stat(path.c_str(), &info);
      target_inode = info.st_ino;
      const int fd = ::open(path.c_str(), O_RDWR);  // as the shell's 1<>rw
      act_at = k;
      act_signal = signal_number;
      const pid_t pid = start(dir_ / "query", "/dev/fd/" + std::to_string(fd), dir_ / "err");
      EXPECT_EQ(wait_for(pid), 128 + signal_number);
      act_signal = 0;
      ::close(fd);
      if (signal_number == SIGKILL) {
        EXPECT_THAT(run_through(dir_ / "new", system_file_calls(), path).err,
                    ::testing::HasSubstr("natjoin: put back the old bytes of " + path.string()));
      }
      EXPECT_TRUE(slurp(path) == old);
      EXPECT_TRUE(fs::is_empty(temp_dir()));
      for (const char* f : {"rw", "err", "new"}) fs::remove(dir_ / f);
    }
  }
}

// An appending descriptor is cut back only to what this run wrote: a line
// that another program appended meanwhile stays.
TEST_F(InPlace, AppendingDescriptorKeepsAnotherWritersBytes) {
  const fs::path path = dir_ / "log";
  std::ofstream(path) << "before\n";
  struct stat info {};
  ::stat(path.c_str(), &info);
  target_inode = info.st_ino;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);  // as the shell's >>log
  act_signal = SIGTERM;
  int release = -1;
  const pid_t pid =
      start_held(dir_ / "query", "/dev/fd/" + std::to_string(fd), dir_ / "err", release);
  {
    std::ofstream other(path, std::ios::app);
    // The other program writes once the run has written its first piece.
    while (fs::file_size(path) == 7) ::usleep(1000);
    other << "other\n";
  }
  ASSERT_EQ(::write(release, "x", 1), 1);
  ::close(release);
  EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
  act_signal = 0;
  ::close(fd);
  const std::string log = slurp(path).value();
  EXPECT_TRUE(log.starts_with("before\n"));
  EXPECT_TRUE(log.ends_with("other\n"));
  EXPECT_NE(log.find("join(a, b)"), std::string::npos);  // this run's bytes stay before it
}

}  // namespace natjoin
