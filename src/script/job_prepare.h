// Job preparation: a job's files normalised, sorted and expressed relative to the job's root.
#pragma once

#include "script/job_block.h"
#include "text/error_text.h"

namespace quorl {

/// Prepares a parsed job for scheduling: normalises, sorts and deduplicates its inputs,
/// outputs and failed outputs (kept as each set's entries, as text), resolves the path members that
/// its commands expand (`parameter_files`), shortens `root` to the
/// deepest directory that holds all of those files (`root_depth`; the commands run in the
/// script directory below it, `job_working_directory`) and makes every file relative to it. False with the text in `error`.
[[nodiscard]] bool prepare_job(Job* job, ErrorText* error);

/// Splits the files of a prepared job into each set's `paths` and `sorted` arrays, for a job
/// about to run (again: a split job stays split). False when memory is short.
[[nodiscard]] bool split_job_files(Job* job);

}  // namespace quorl
