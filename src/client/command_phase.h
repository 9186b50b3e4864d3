// Step start, the execution of a job's commands and the poll that reports how each process
// went. The phase actions themselves are declared in job_phases.h.
#pragma once

#include "client/connection.h"
#include "client/execute_arguments.h"

namespace quorl {

/// The command phase's state of one ConnectionJob: the executions of its current command and
/// the request scratch, reused from command to command.
struct CommandState {
  CommandExecutions executions;
  ExecuteRequest request;
};

/// The response parsers of the step-start, execute and poll requests.
Flow on_step_start_response(Connection* connection);
Flow on_execute_response(Connection* connection);
Flow on_poll_response(Connection* connection);

/// Frees the command state of `job`.
void release_command_state(ConnectionJob* job);

/// The line written to standard error when a command does not fit in one frame.
extern const char LONG_COMMAND_LINE[];

}  // namespace quorl
