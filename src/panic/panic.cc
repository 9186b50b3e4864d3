#include "panic/panic.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/temp_file.h"

namespace quorl {

// Until the panic report exists, a panic keeps the list of temporary files and stops; the
// report mode says plainly that it cannot pack them.

namespace {
sigset_t wait_mask;
}

bool panic_prepare(int, char**, char**) {
  // Writes to a peer that has gone must fail with EPIPE, not end the process.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::perror("Cannot set SIGPIPE handler");
    return false;
  }
  sigfillset(&wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGWINCH);
  return true;
}

void trigger_panic(const char* reason, bool flush) {
  temp_files_write_list("panic.map.bin", reason, flush);
  std::fprintf(stderr, "quorl: giving up (%s); the file list is in panic.map.bin\n", reason);
  _exit(2);
}

void panic_report() {
  std::fputs("Panicking...\n", stderr);
  std::fputs("The panic report is not available in this version of quorl\n", stderr);
}

void panic_release() {}

const sigset_t* panic_wait_mask() { return &wait_mask; }

}  // namespace quorl
