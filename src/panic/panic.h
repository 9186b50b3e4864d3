// Crash handling: the process's signal set-up, the panic trigger and the "--panic" report mode.
//
// A crash (SIGSEGV, SIGBUS, SIGILL), a second interrupt or an internal inconsistency found
// by the run makes the process write "panic.map.bin" (the list of its temporary files) in the
// current directory and replace itself with "<own path> --panic". That fresh process packs the
// files into "panic.bin", deletes them and asks the user to send the archive.
//
// Signals: after panic_prepare the main thread blocks everything but the fault signals, and
// lets SIGWINCH in only while the event loop waits with panic_wait_mask(). The interrupts
// (SIGINT, SIGTERM, SIGHUP) are taken by a thread of this module with sigwaitinfo. Every other
// thread calls block_all_signals first.
#pragma once

#include "runtime/temp_file.h"
#include "runtime/thread_signals.h"

#include <signal.h>


namespace quorl {

/// Prepares the process for a panic, on the main thread before any other thread exists:
/// finds the program's own path from argv[0] (through PATH for a bare name), remembers `envp`
/// for the re-run, installs the crash and resize handlers, ignores SIGPIPE, blocks every signal
/// but SIGSEGV, SIGBUS and SIGILL in the calling thread and computes the wait mask. An
/// exception that no code catches, on any thread, then triggers the panic: "Insufficient
/// memory" for std::bad_alloc, "uncaught exception" for any other. False
/// after writing the reason to standard error (the caller then writes "Cannot prepare for
/// panic").
[[nodiscard]] bool panic_prepare(int argc, char** argv, char** envp);

/// Gives up: writes "panic.map.bin" with the reason and the registered temporary files, and
/// re-executes the program as "<own path> --panic", whose exit status (1) the caller of this
/// process sees. With `streams` FLUSH (only from a point where no stdio call can be under way
/// on this thread: the run sequence, or SIGINT in the event-loop wait) the open temporary files
/// and standard output are flushed first. Async-signal-safe. A second call ends the process
/// with status 2. Never returns.
[[noreturn]] void trigger_panic(const char* reason, OpenStreams streams);

/// Sets what a panic triggered with FLUSH runs after writing "panic.map.bin" and before
/// the program is replaced: `release(context)` ends what the new process image could not reach
/// (children in sessions of their own and their sockets). It must use async-signal-safe calls
/// only. A null `release` clears it. Not run after a fault signal, whose damage it could meet.
void panic_set_release(void (*release)(void* context), void* context);

/// Sets what the first SIGINT, SIGTERM or SIGHUP runs (on a thread of its own, whatever the main
/// thread is doing; it may take the client's mutex and shut sockets down): the build's orderly
/// stop. A second interrupt, or a stop still running 10 s later, triggers the panic with the
/// reason "SIGINT". An interrupt while no hook is set is ignored. A null `interrupt` clears it
/// and ends the 10 s limit: the stop has come to its end.
void panic_set_interrupt(void (*interrupt)(void* context), void* context);
/// Whether an interrupt asked the build to stop.
bool panic_interrupted();

/// The "--panic" mode: makes "panic.message.txt" from "panic.map.bin", packs the listed files
/// into "panic.bin", deletes them and prints the banner on standard error. Every failure is
/// reported on standard error and the report goes on. Ends the process with status 1.
[[noreturn]] void panic_report();

/// Releases what panic_prepare set up. Called last at shut-down.
void panic_release();

/// The signal mask installed while the main thread's event loop waits: everything but SIGWINCH.
/// Valid after panic_prepare.
const sigset_t* panic_wait_mask();

}  // namespace quorl
