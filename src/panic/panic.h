// Crash handling: signal set-up, the panic trigger and the "--panic" report mode.
#pragma once

#include <signal.h>

namespace quorl {

/// Prepares the process for a panic. False after writing the reason to standard error.
[[nodiscard]] bool panic_prepare(int argc, char** argv, char** envp);
/// Gives up: records the temporary files and ends the process. Never returns.
[[noreturn]] void trigger_panic(const char* reason, bool flush);
/// The "--panic" mode.
void panic_report();
/// Frees what panic_prepare allocated.
void panic_release();
/// The signal mask installed while the event loop waits.
const sigset_t* panic_wait_mask();

}  // namespace quorl
