/*
 * Frees the command, input and output state a job's phases keep, for a job ending in any phase.
 */
#include "client/job_phases.h"

#include "client/command_phase.h"
#include "client/input_transfer.h"
#include "client/output_transfer.h"

namespace quorl {

void release_job_phases(ConnectionJob* job) {
  release_command_state(job);
  release_input_transfer(job);
  release_output_transfer(job);
}

}  // namespace quorl
