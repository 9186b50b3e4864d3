// One job found in a connection log while the build log is generated: its attributes, its
// JobLog of XML fragments, the scratch files of its current command, and the open-file budget.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "log/connection_log_set.h"
#include "log/log_record.h"
#include "log/logged_stream.h"
#include "log/xml_text.h"
#include "runtime/temp_file.h"

namespace quorl {

// LoggedJob flags.
constexpr uint32_t JOB_FAILED = 1;
constexpr uint32_t JOB_COMMAND_OPEN = 2;
constexpr uint32_t JOB_KEEP = 4;
constexpr uint32_t JOB_UNFINISHED = 8;
constexpr uint32_t JOB_FILES_OPEN = 16;
/// Not one of the job's recorded flags: the job has been started (not only deferred).
constexpr uint32_t JOB_STARTED = 32;

/// One job of a connection log.
struct LoggedJob {
  uint8_t job_id = NO_JOB_ID;
  uint8_t concurrency_factor = 0;
  uint64_t start_key = 0;
  LogTime start_time;
  LogTime deferred_time;
  Seconds running_time{0, 0};
  int64_t saved_position = 0;
  std::string machine_name;
  std::string job_name;
  uint32_t path_id = 0;
  std::optional<std::string> error_reason;
  std::optional<std::string> error_path;
  std::optional<std::string> development_environment;
  uint32_t error_code = 0;
  uint32_t end_status = 0;
  LoggedStream out;
  LoggedStream err;
  TempFile* job_log = nullptr;
  TempFile* out_scratch = nullptr;
  TempFile* err_scratch = nullptr;
  uint32_t flags = 0;
  LoggedJob* open_previous = nullptr;
  LoggedJob* open_next = nullptr;
};

/// A new job with cleared fields; null (after posting the memory message) when memory is
/// short. The job is added to `entry`'s job array, which owns it from then on.
LoggedJob* logged_job_create(ConnectionLogEntry* entry);
/// Releases a job: its streams' memory, its temporary files (removed) and the record.
void logged_job_release(LoggedJob* job);

/// Creates the job's JobLog and puts the job at the front of the entry's open list, closing
/// the least recently used jobs' files beyond the entry's limit. False after posting why.
[[nodiscard]] bool job_log_create(ConnectionLogEntry* entry, LoggedJob* job);
/// Makes the job's files available: reopens them if they were closed, moves the job to the
/// front of the open list and closes the least recently used beyond the limit. False after
/// posting why.
[[nodiscard]] bool job_files_available(ConnectionLogEntry* entry, LoggedJob* job);
/// Creates the job's out and err scratch files if it has none yet (the job's files must be
/// available). They count against the limit but evict nothing. False after posting why.
[[nodiscard]] bool job_scratch_create(ConnectionLogEntry* entry, LoggedJob* job);
/// Closes the job's files and takes it off the open list; the files stay on disk.
void job_files_close(ConnectionLogEntry* entry, LoggedJob* job);

/// The JobLog's stream (the job's files must be available).
inline FILE* job_log_stream(const LoggedJob* job) { return job->job_log->stream; }
/// Remembers the JobLog's end as the position a failed add-output record cuts back to.
[[nodiscard]] bool job_log_save_position(LoggedJob* job);
/// Cuts the JobLog back to the saved position. False after posting why.
[[nodiscard]] bool job_log_cut_back(LoggedJob* job);
/// Closes the open command: copies the scratch files into the JobLog after the command's
/// start tag, empties them, resets both streams and writes the closing tag. A line still
/// pending in a stream is written first. False after posting why.
[[nodiscard]] bool job_command_flush(LoggedJob* job);
/// Copies the whole JobLog to `out` (reopening it for reading) and closes it. False after
/// posting why.
[[nodiscard]] bool job_log_copy(LoggedJob* job, FILE* out);

/// Posts "Cannot write to the build log" and returns false.
bool build_log_write_failed();
/// Posts the memory message and returns false.
bool build_log_no_memory();

}  // namespace quorl
