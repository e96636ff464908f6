// What the end-to-end tests share: files written and read whole, a scratch
// directory, and natjoin, natjoin-csv or a shell script run with their
// output captured.
#ifndef NATJOIN_TESTS_E2E_E2E_SUPPORT_H_
#define NATJOIN_TESTS_E2E_E2E_SUPPORT_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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

inline const std::string example_query = "join(a, b)\na(x int)\n1\n\nb(y int)\n2\n";
inline const std::string example_output =
    "join(a, b)\na(x int)\n1\n\nb(y int)\n2\n\n\nresult(x int, y int)\n1,2\n";

#if defined(__SANITIZE_ADDRESS__)
#define NATJOIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NATJOIN_UNDER_ASAN 1
#endif
#endif

// The names in `dir`, sorted: shows a temporary file left behind.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The signals that end a process and can be caught.
inline constexpr int terminating_signals[] = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT,
                                              SIGABRT,   SIGUSR1, SIGUSR2, SIGALRM,
                                              SIGVTALRM, SIGXCPU, SIGPROF, SIGPIPE};

// Starts natjoin on `args` with the terminating signals at their default
// action (a script's background job starts with SIGINT ignored), and no
// core dump.
inline pid_t spawn_natjoin(const std::vector<std::string>& args) {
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

// Starts natjoin on `args` and stops it (SIGSTOP) once its temporary file
// is made in `dir`: the run is then writing, and stays where it is until
// it is sent SIGCONT; a signal sent meanwhile is taken when it goes on.
// -1 where the run ended before it was stopped, its status in `ended`.
inline pid_t stopped_while_writing(const std::vector<std::string>& args, const fs::path& dir,
                                   int* ended = nullptr) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) return -1;
  const pid_t pid = spawn_natjoin(args);
  alignas(inotify_event) char events[4096];
  bool made = false;
  while (!made) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) {  // a while without a file: has the run ended?
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (ended != nullptr)
          *ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      continue;
    }
    const ssize_t got = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && std::string(event->name).find(".natjoin-") != std::string::npos) {
        made = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  if (!made) return -1;  // ended, and waited for
  int status = 0;
  ::kill(pid, SIGSTOP);
  if (::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) return pid;
  // It ended in the moment before the stop.
  if (ended != nullptr) *ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return -1;
}

}  // namespace natjoin::e2e

#endif  // NATJOIN_TESTS_E2E_E2E_SUPPORT_H_
