#include "runtime/terminal.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace quorl {
namespace {
const char* type = nullptr;

// Lock-free atomics only: these are touched from signal handlers.
std::atomic<int> redraw_requested{0};
std::atomic<int> redraw_wake_fd{-1};
std::atomic<void (*)()> crash_restore{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);
}  // namespace

void terminal_check() {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) {
    type = std::getenv("TERM");
  }
}

const char* terminal_type() { return type; }

void terminal_request_redraw() {
  redraw_requested.store(1);
  const int fd = redraw_wake_fd.load();
  if (fd >= 0) {
    const int saved_errno = errno;  // the interrupted code may be about to read it
    const char byte = 'r';
    // A full pipe already holds a wake-up; nothing more is needed.
    [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
    errno = saved_errno;
  }
}

bool terminal_take_redraw() {
  int expected = 1;
  return redraw_requested.compare_exchange_strong(expected, 0);
}

void terminal_set_redraw_wake(int fd) { redraw_wake_fd.store(fd); }

void terminal_set_crash_restore(void (*restore)()) { crash_restore.store(restore); }

void terminal_crash_restore() {
  void (*restore)() = crash_restore.load();
  if (restore != nullptr) restore();
}

}  // namespace quorl
