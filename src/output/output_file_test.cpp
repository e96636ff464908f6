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
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "driver/run.h"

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

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two tables without a common column: about 2 MB of output, so that the
// output leaves in several writes.
std::string large_query() {
  std::string query = "join(a, b)\na(x int)\n";
  for (int i = 0; i < 500; ++i) query += std::to_string(i) + "\n";
  query += "\nb(y int)\n";
  for (int i = 0; i < 500; ++i) query += std::to_string(i) + "\n";
  return query;
}

class WritePath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("natjoin-write-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "query", std::ios::binary) << large_query();
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct outcome {
    int status;
    std::string out;
    std::string err;
  };

  outcome run_with(const fs::path& output, int fail, int error_number = EIO) {
    const std::string q = (dir_ / "query").string();
    const std::string o = output.string();
    const char* const args[] = {"natjoin", q.c_str(), o.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    calls_made = 0;
    fail_at = fail;
    fail_errno = error_number;
    const int status = run(args, out, err, failing_calls);
    fail_at = 0;
    return {status, out.str(), err.str()};
  }

  std::size_t file_count() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}));
  }

  fs::path dir_;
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
// temporary file: when the copy fails half way, that file is kept and named.
TEST_F(WritePath, FailedCopyInPlaceKeepsTheCompleteOutput) {
  ASSERT_EQ(run_with(dir_ / "want", 0).status, 0);
  const std::string want = slurp(dir_ / "want").value();
  const fs::path path = dir_ / "existing";
  int kept = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    fs::remove(dir_ / "other");
    std::ofstream(path) << "old bytes";
    fs::create_hard_link(path, dir_ / "other");
    const outcome got = run_with(path, k);
    if (calls_made < k) {
      EXPECT_EQ(got.status, 0);
      EXPECT_TRUE(slurp(dir_ / "other") == want);  // not printed: 2 MB
      break;
    }
    ASSERT_EQ(got.status, 1);
    ASSERT_EQ(got.out, "driver: cannot write output file\n");
    const std::string::size_type named = got.err.find("natjoin: the complete output is in ");
    if (named == std::string::npos) {
      ASSERT_EQ(slurp(path), "old bytes");
      ASSERT_EQ(file_count(), 4U);  // query, want, existing, other
      continue;
    }
    ++kept;
    const std::string kept_path =
        got.err.substr(named + 35, got.err.find('\n', named) - named - 35);
    ASSERT_EQ(fs::path(kept_path).parent_path(), dir_);
    ASSERT_EQ(fs::path(kept_path).filename().string().rfind("existing.natjoin-", 0), 0U);
    ASSERT_TRUE(slurp(kept_path) == want);
    fs::remove(kept_path);
    ASSERT_EQ(file_count(), 4U);
  }
  EXPECT_GE(kept, 2);  // the copy's writes and the final length
}

// A rename that the file system refuses for this path (a bind mount, for
// one) leaves the output to be copied over: the run still succeeds.
TEST_F(WritePath, RefusedRenameIsCopiedOver) {
  ASSERT_EQ(run_with(dir_ / "want", 0).status, 0);
  for (const int refusal : {EBUSY, EXDEV}) {
    SCOPED_TRACE(refusal);
    static int refused_errno;
    refused_errno = refusal;
    file_calls refusing = system_file_calls();
    refusing.rename = [](int, const char*, const char*) {
      errno = refused_errno;
      return -1;
    };
    const fs::path path = dir_ / "mounted";
    std::ofstream(path) << "old bytes";
    struct stat before {};
    ::stat(path.c_str(), &before);
    const std::string q = (dir_ / "query").string();
    const std::string o = path.string();
    const char* const args[] = {"natjoin", q.c_str(), o.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run(args, out, err, refusing), 0);
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(slurp(path) == slurp(dir_ / "want"));  // not printed: 2 MB
    EXPECT_EQ(file_count(), 3U);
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
TEST_F(WritePath, LeftoversOfDeadRunsAreRemovedLiveOnesKept) {
  const fs::path dead = dir_ / ".out.natjoin-abcdef";
  const fs::path live = dir_ / ".out.natjoin-ghijkl";
  const fs::path unrelated = dir_ / ".other.natjoin-abcdef";
  for (const fs::path& p : {dead, live, unrelated}) std::ofstream(p) << "partial";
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
}

TEST_F(WritePath, DirectoryThatTakesNoNewFileIsWrittenInPlace) {
  const fs::path path = dir_ / "existing";
  std::ofstream(path) << "old bytes";
  struct stat before {};
  ::stat(path.c_str(), &before);
  const outcome got = run_with(path, 1, EACCES);  // the first call creates the temporary file
  EXPECT_EQ(got.status, 0);
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_NE(slurp(path), "old bytes");
  EXPECT_EQ(file_count(), 2U);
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
  const std::string q = (dir_ / "query").string();
  const std::string o = path.string();
  const char* const args[] = {"natjoin", q.c_str(), o.c_str()};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run(args, out, err, refused), 0);
  EXPECT_EQ(err.str().find(o), std::string::npos);  // nothing about the output
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640U);
  EXPECT_NE(slurp(path), "old bytes");
}

}  // namespace
}  // namespace natjoin
