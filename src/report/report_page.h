// The fixed parts of the report page: its style sheet and its script, which draws the
// timeline and the job table from the page's data and opens a job's details on a click.
#pragma once

namespace quorl {

/// The page's CSS.
extern const char REPORT_STYLE[];
/// The page's script. It reads the JSON elements "quorl-jobs" and "quorl-details" and sets
/// `window.quorlReport` (the jobs, `showJob(index)`, `revealJob(index)`) for other scripts.
extern const char REPORT_SCRIPT[];

}  // namespace quorl
