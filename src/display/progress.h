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

/// Starts the display. `abort_build` is called (from the display thread) when the user asks
/// for an abort. False after reporting its own failure.
[[nodiscard]] bool display_start(void (*abort_build)(void* context), void* context);
/// Stops the display and prints every queued text. Called once on every path after start.
void display_stop();
/// Shows one of the fixed progress lines.
void announce_progress(Progress progress);

}  // namespace quorl
