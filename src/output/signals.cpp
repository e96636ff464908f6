#include "output/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace natjoin {
namespace {

constexpr int terminating[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGABRT, SIGUSR1,
                               SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGPROF, SIGPIPE};

// A run arms at most two files at once (the early copy of the query and
// the output); a few more slots cost nothing. Lock-free, so that the
// handler may read them.
constexpr std::size_t slot_count = 4;
std::atomic<armed_file*> slots[slot_count];
static_assert(std::atomic<armed_file*>::is_always_lock_free);

void write_note(const char* text, std::size_t size) {
  if (text == nullptr) return;
  [[maybe_unused]] const ssize_t written = ::write(2, text, size);
}

void undo_and_die(int signal_number) {
  for (auto& slot : slots) {
    armed_file* const file = slot.load();
    if (file == nullptr) continue;
    if (file->restore_fd >= 0) {
      [[maybe_unused]] const int cut = ::ftruncate(file->restore_fd, file->restore_length);
    }
    if (file->name == nullptr) continue;
    if (file->keep == 0) {
      ::unlinkat(file->dir, file->name, 0);
    } else if (::renameat2(file->dir, file->name, file->dir, file->kept_name, RENAME_NOREPLACE) ==
               0) {
      write_note(file->kept_note, file->kept_note_size);
    } else {
      write_note(file->temp_note, file->temp_note_size);
    }
  }
  // The handler was installed with SA_RESETHAND and SA_NODEFER: the default
  // action is back and the signal is not blocked, so this ends the process.
  ::raise(signal_number);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int s : terminating) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = undo_and_die;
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
  for (const int s : terminating) sigaddset(&block, s);
  ::sigprocmask(SIG_BLOCK, &block, &saved_);
}

signal_block::~signal_block() {
  if (!kept_) ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

bool arm(armed_file& file) {
  install_handlers();
  for (auto& slot : slots) {
    armed_file* expected = nullptr;
    if (slot.compare_exchange_strong(expected, &file)) return true;
  }
  return false;
}

void disarm(const armed_file& file) {
  for (auto& slot : slots) {
    armed_file* expected = const_cast<armed_file*>(&file);
    slot.compare_exchange_strong(expected, nullptr);
  }
}

}  // namespace natjoin
