#include "output/signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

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
static_assert(std::atomic<off_t>::is_always_lock_free);

void write_text(const char* text) {
  if (text == nullptr) return;
  [[maybe_unused]] const ssize_t written = ::write(2, text, std::strlen(text));
}

// The old bytes travel through this buffer: a handler may not allocate.
char restore_buffer[1 << 16];

void undo_and_die(int signal_number) {
  for (auto& slot : slots) {
    armed_file* const file = slot.load();
    if (file == nullptr) continue;
    bool damaged = false;
    struct stat now {};
    if (file->restoring != 0 && file->written != nullptr &&
        (::fstat(file->restore.target, &now) != 0 ||
         now.st_size != file->restore.length + file->written->load())) {
      write_text("natjoin: ");
      write_text(file->mixed_note);
      write_text("\n");
    } else if (file->restoring != 0) {
      damaged = !put_back(file->restore, restore_buffer, sizeof restore_buffer, ::ftruncate);
    }
    // The mark goes once the backup has, or with the damage told below.
    const auto unmark = [&] {
      if (file->marked != 0) ::fremovexattr(file->restore.target, backup_mark);
    };
    if (!damaged) {
      if (file->backup_name != nullptr) ::unlinkat(file->dir, file->backup_name, 0);
      if (file->name != nullptr) ::unlinkat(file->dir, file->name, 0);
      unmark();
      continue;
    }
    unmark();
    // Neither the old bytes nor the new are whole in the file: say where
    // each of them is.
    const auto keep = [&](const char* name, const char* kept) {
      if (name == nullptr) return name;
      return ::renameat2(file->dir, name, file->dir, kept, RENAME_NOREPLACE) == 0 ? kept : name;
    };
    const char* const output = keep(file->name, file->kept_name);
    const char* const backup = keep(file->backup_name, file->kept_backup_name);
    write_text("natjoin: ");
    write_text(file->damaged_note);
    if (output != nullptr) {
      write_text(file->dir_path);
      write_text(output);
    }
    write_text(file->backup_note);
    if (backup != nullptr) {
      write_text(file->dir_path);
      write_text(backup);
    }
    write_text("\n");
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

namespace {

sigset_t terminating_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : terminating) sigaddset(&set, s);
  return set;
}

}  // namespace

signal_block::signal_block() : block_(terminating_signals()) {}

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
