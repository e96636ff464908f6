// What the end-to-end tests share: files written and read whole, a scratch
// directory, and natjoin, natjoin-csv or a shell script run with their
// output captured.
#ifndef NATJOIN_TESTS_E2E_E2E_SUPPORT_H_
#define NATJOIN_TESTS_E2E_E2E_SUPPORT_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "files.h"

namespace natjoin::e2e {

namespace fs = std::filesystem;

using testing::slurp;
using testing::spit;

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
inline std::vector<char*> argv_of(std::vector<std::string>& all) {
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
inline int wait_for(pid_t pid) {
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs natjoin with `args`, standard output captured through a file; with
// `memory_limit_kib`, under that limit of address space; with `command`,
// that command instead.
inline outcome run_natjoin(const std::vector<std::string>& args, long memory_limit_kib = 0,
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

// Runs `script` under bash in `dir`, natjoin's path in $N and
// natjoin-csv's in $C.
inline outcome run_script(const fs::path& dir, const std::string& script) {
  return run_natjoin({}, 0,
                     {"/bin/bash", "-c", "cd \"$1\" && N=\"$2\" && C=\"$3\" && " + script, "bash",
                      dir.string(), NATJOIN_BINARY, NATJOIN_CSV_BINARY});
}

}  // namespace natjoin::e2e

#endif  // NATJOIN_TESTS_E2E_E2E_SUPPORT_H_
