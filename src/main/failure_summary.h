// What a user reads on the terminal when a build did not succeed: each failed job with its
// machine, why it failed, the command and the last lines it wrote, then the jobs that never
// ran, then where the build log is. Everything comes from the build log just written, so the
// summary and the log never disagree.
#pragma once

#include <string>

namespace quorl {

/// Lines of a failed command's output that the summary shows.
constexpr size_t SUMMARY_OUTPUT_LINES = 20;
/// Names of jobs that did not run that the summary lists before "and N more".
constexpr size_t SUMMARY_NOT_RUN_NAMES = 20;

/// What stopped a build before its jobs were done, if anything did.
enum class BuildStop {
  NONE,
  ABORT,       // Backspace: the jobs cut short are named as stopped, not failed
  INTERRUPT,   // SIGINT, SIGTERM or SIGHUP: likewise
  IDLE_LIMIT,  // the automated idle limit: the jobs cut short failed, and it says why
};

/// The summary of the build log at `build_log_path` (absolute, as it is shown), every text from
/// a machine passed through the escape filter. Empty when the log cannot be read.
std::string failure_summary(const std::string& build_log_path, BuildStop stop);

}  // namespace quorl
