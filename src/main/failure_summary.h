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

/// The summary of the build log at `build_log_path` (absolute, as it is shown), every text from
/// a machine passed through the escape filter. `aborted`: the build was stopped by the user or
/// by the idle limit, so jobs cut short are named as stopped rather than failed. Empty when
/// the log cannot be read.
std::string failure_summary(const std::string& build_log_path, bool aborted);

}  // namespace quorl
