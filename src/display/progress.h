// The status display's start and stop, and the fixed progress lines of a run.
#pragma once

namespace quorl {

enum class Progress {
  SCHEDULING,       // "Scheduling jobs"
  RUNNING,          // "Running jobs"
  ALL_MADE,         // "All output is already made"
  GENERATING_LOG,   // "Generating the build log"
  ALL_SUCCEEDED,    // "All jobs successfully completed"
  SOME_FAILED,      // "At least one job failed"
};

/// Starts the display: with a terminal (runtime/terminal.h), a thread that owns the keyboard
/// and draws the status screen when a curses library loads; texts are then queued until
/// display_stop. Without a curses library, or without a terminal, texts are printed at once.
/// `abort_build` is called (from the display thread) when the user presses Backspace. False
/// after writing its own failure to standard error; the terminal is left as it was.
[[nodiscard]] bool display_start(void (*abort_build)(void* context), void* context);
/// Stops the display, gives the terminal back, and prints every queued message, then every
/// queued warning. Ends the ssh prompt relays. Called once on every path after start.
void display_stop();
/// Shows one of the fixed progress lines: printed at once in line mode; on the screen only the
/// outcomes are queued (as posted messages), the others are not shown.
void announce_progress(Progress progress);

}  // namespace quorl
