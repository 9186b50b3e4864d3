// The phases of a job between its environment edits and its end: input transfer, step start,
// command execution, output transfer, and the poll that reports what processes did.
//
// Each action is called by the dispatcher for a ConnectionJob on the matching phase list (or,
// for send_poll, for the connection when no job has anything to send). An action sends at most
// one request (the connection is then CONN_BUSY) or moves the job to another list without
// sending. A job whose phases are done goes to `output_pending`; when its output transfer is
// done it goes to `ending` (end_job_now), where the driver sends the end-job request.
// A client-side failure uses fail_job (connection.h).
#pragma once

#include "client/connection.h"

namespace quorl {

/// `input_pending`: starts the job's input transfer (archive of its inputs).
Flow send_input(ConnectionJob* job);
/// `input_active`: sends the next part of the input transfer.
Flow continue_input(ConnectionJob* job);
/// `step_pending`: sends the step-start request.
Flow send_step_start(ConnectionJob* job);
/// `first_command`: executes the job's first command (no command: on to the output transfer).
Flow execute_first_command(ConnectionJob* job);
/// `next_command`: executes the next combination or the next command.
Flow execute_next_command(ConnectionJob* job);
/// `output_pending`: starts the job's output transfer.
Flow send_output_request(ConnectionJob* job);
/// `output_active`: continues the output transfer.
Flow continue_output(ConnectionJob* job);
/// Nothing else to send on the connection: sends a poll (or waits on the poll timer).
Flow send_poll(Connection* connection);
/// Releases what the phases above keep in the record (transfers, command state, scratch).
/// Called whenever a ConnectionJob is finished, however it ended.
void release_job_phases(ConnectionJob* job);

}  // namespace quorl
