// Job outcomes and the in-progress job lines that the status screen shows.
#pragma once

#include <cstdint>

namespace quorl {

/// One job's line on the status screen: the machine path, the job and what it does now.
/// Exists only in screen mode; in line mode every call below that takes a line ignores it.
struct JobLine;

/// Reports "The job {0} succeeded": printed at once in line mode (cut to 127 bytes), queued
/// and counted on the screen.
void report_job_succeeded(const char* job_name);
/// Reports "The job {0} failed", as report_job_succeeded.
void report_job_failed(const char* job_name);

/// Adds a line for `job_name` running on `machine_path`. Null in line mode, when memory is
/// short or when the clock cannot be read (that failure is posted).
JobLine* job_line_add(const char* machine_path, const char* job_name);
/// How the text of a job's command is given.
enum class CommandUnits : uint8_t {
  BYTES,  // UTF-8 bytes
  UTF16,  // UTF-16 units in host order
};
/// Whether a new command text starts the command's clock again.
enum class CommandClock : uint8_t { KEEP, RESTART };

/// Sets what the job does now: `length` of `units` in `text`, ending early at a NUL. The clock
/// restarts with CommandClock::RESTART. Null `line` is ignored, and so is the call in line
/// mode.
void job_line_set_command(JobLine* line, const void* text, uint32_t length, CommandUnits units,
                          CommandClock clock);
/// Removes the line and frees it. Null is ignored.
void job_line_remove(JobLine* line);

}  // namespace quorl
