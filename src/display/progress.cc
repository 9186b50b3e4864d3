#include "display/progress.h"

#include <cstdio>

#include "text/message.h"

namespace quorl {

// Only line mode exists so far: texts go out at once through the default message sink.

bool display_start(void (*)(void*), void*) { return true; }

void display_stop() { std::fflush(stdout); }

void announce_progress(Progress progress) {
  static const char* const TEXTS[] = {
      "Scheduling jobs",          "Running jobs",
      "All output is already made", "Generating the build log",
      "All jobs successfully completed", "At least one job failed",
  };
  std::puts(TEXTS[static_cast<int>(progress)]);
  std::fflush(stdout);
}

}  // namespace quorl
