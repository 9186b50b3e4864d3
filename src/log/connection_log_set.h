// The build record: every finished connection's log, waiting for the build-log generator.
#pragma once

#include <cstdint>

#include "log/log_record.h"
#include "runtime/string_map.h"
#include "runtime/temp_file.h"

namespace quorl {

/// The connection flag that marks a connection whose texts are UTF-16 (its value in the
/// connection's flags word).
constexpr uint32_t LOG_CONNECTION_WIDE = 0x10;

struct LoggedJob;  // the generator's record of one job

/// Releases one generator job: its texts and its temporary files.
using LoggedJobRelease = void (*)(LoggedJob* job);

/// One finished connection.
struct ConnectionLogEntry {
  TempFile* log_file;
  bool wide;
  StringMap job_table;  // job-ID key -> LoggedJob
  LoggedJob** jobs;
  uint32_t job_count;
  uint32_t job_capacity;
  LoggedJob* start_order;  // jobs ordered by start time
  LoggedJob* open_head;    // most recently used jobs whose files are open
  LoggedJob* open_tail;
  uint32_t open_file_limit;
  uint32_t open_file_count;
  bool hop_open;
  bool machine_open;
  bool ended;  // reading stopped on corrupt data
};

/// A job of the build that never ran: a job it waits for did not succeed (`waits_for` names
/// one), or no machine path could take it (`reason` says so).
struct NotRunJob {
  char* name;
  char* waits_for;  // null when there is none
  const char* reason;  // a fixed text, or null
};

/// Every finished connection's log, in the order the connections finished.
struct ConnectionLogSet {
  ConnectionLogEntry* entries;
  uint32_t entry_count;
  uint32_t entry_capacity;
  uint32_t open_file_budget;
  LogTime start_time;
  bool corrupt;
  /// A log could not be written to its end (a full disk, a file size limit): where its reading
  /// stops is that failure, already reported, and not damage.
  bool cut_short;
  /// Set by the generator when it creates jobs; used to release them.
  LoggedJobRelease release_job;
  NotRunJob* not_run;  // in the order the client listed them
  uint32_t not_run_count;
  uint32_t not_run_capacity;
};

/// An empty set with room for one entry; null when memory is short (the caller posts
/// "Insufficient memory for the direct client").
ConnectionLogSet* connection_log_set_create(uint32_t open_file_budget);
/// Appends an entry for `log_file` (wide when `connection_flags` has LOG_CONNECTION_WIDE) and
/// closes the writer's stream; the file stays registered. False only when memory is short;
/// nothing is added then.
[[nodiscard]] bool add_connection_log(ConnectionLogSet* set, TempFile* log_file,
                                      uint32_t connection_flags);
/// Adds a job to an entry's job array. False when memory is short.
[[nodiscard]] bool connection_log_entry_add_job(ConnectionLogEntry* entry, LoggedJob* job);
/// Records a job that never ran (the texts are copied). False when memory is short.
[[nodiscard]] bool connection_log_set_add_not_run(ConnectionLogSet* set, const char* name,
                                                  const char* waits_for, const char* reason);
/// Releases every entry's jobs, tables and logs (the files are removed), then the set.
void connection_log_set_destroy(ConnectionLogSet* set);

}  // namespace quorl
