#include "driver/signals.h"

#include <unistd.h>

#include <atomic>

namespace natjoin {
namespace {

constexpr int interrupting[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free, so that the handler may read it.
std::atomic<const char*> armed_path{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

void remove_and_die(int signal_number) {
  if (const char* path = armed_path.load()) ::unlink(path);
  // The handler was installed with SA_RESETHAND and SA_NODEFER: the default
  // action is back and the signal is not blocked, so this ends the process.
  ::raise(signal_number);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int s : interrupting) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

signal_block::signal_block() {
  sigset_t block;
  sigemptyset(&block);
  for (const int s : interrupting) sigaddset(&block, s);
  ::sigprocmask(SIG_BLOCK, &block, &saved_);
}

signal_block::~signal_block() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void arm_removal(const char* path) {
  install_handlers();
  armed_path.store(path);
}

void disarm_removal() { armed_path.store(nullptr); }

}  // namespace natjoin
