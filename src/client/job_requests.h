// The requests that open and close a job on a machine: start job, development environment,
// environment edits and end job, with the job's ID on its connection.
#pragma once

#include "client/connection.h"

namespace quorl {

/// Writes the two-character key of job ID `id` (and its terminator) into `key`.
void job_id_key(uint8_t id, char key[3]);

/// `starting`: sends the start-job request of a job that has its ID.
Flow send_start_job(ConnectionJob* job);
/// `devenv_pending`: sends the development environment.
Flow send_development_environment(ConnectionJob* job);
/// `environment_pending`: sets the edit cursor on the first edit (or moves on to the input).
Flow choose_environment_edits(ConnectionJob* job);
/// `environment_edits`: sends the edit at the cursor.
Flow send_environment_edit(ConnectionJob* job);
/// `ending`: sends the end-job request.
Flow send_end_job(ConnectionJob* job);

/// A free ConnectionJob record of `connection` for `job`, on no list; null when memory is
/// short.
ConnectionJob* new_connection_job(Connection* connection, Job* job);
/// Returns a finished job's record: its line, phases, ID and count in progress.
void free_connection_job(Connection* connection, ConnectionJob* job);

}  // namespace quorl
