// The signal mask of every thread but the main one.
#pragma once

namespace quorl {

/// Blocks every signal in the calling thread except the fault signals (SIGSEGV, SIGBUS,
/// SIGILL), which can only be raised by the thread's own code and must reach the crash
/// handler. Every thread but the main thread calls it first, before anything else.
void block_all_signals();

}  // namespace quorl
