#include "client/job_phases.h"

#include "client/client_state.h"

namespace quorl {
namespace {

// This build has no command, input or output phase: the job cannot run, so it fails.
Flow unavailable(ConnectionJob* job) {
  client_set_message(job->connection->client,
                     "Running commands on build machines is not available in this build");
  return fail_job(job, 0);
}

}  // namespace

Flow send_input(ConnectionJob* job) { return unavailable(job); }
Flow continue_input(ConnectionJob* job) { return unavailable(job); }
Flow send_step_start(ConnectionJob* job) { return unavailable(job); }
Flow execute_first_command(ConnectionJob* job) { return unavailable(job); }
Flow execute_next_command(ConnectionJob* job) { return unavailable(job); }
Flow send_output_request(ConnectionJob* job) { return unavailable(job); }
Flow continue_output(ConnectionJob* job) { return unavailable(job); }

// Without a poll the connection only waits; work placed on it cuts the wait short.
Flow send_poll(Connection* connection) { return start_poll_timer(connection, 0, 100'000'000); }

void release_job_phases(ConnectionJob*) {}

}  // namespace quorl
