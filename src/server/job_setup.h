// The requests that open, set up and end a job: start, development environment, environment
// edits, end.
#pragma once

#include <cstdint>
#include <span>

#include "server/server.h"

namespace quorl {

/// Handles a start-job request (`body`: the job ID and its concurrency factor).
void start_job(ServerConnection* c, std::span<const uint8_t> body);
/// Handles a set-development-environment request for `job` (`rest`: after the job ID).
void set_devenv(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest);
/// Handles a prefix, suffix or replace environment request (`opcode`) for `job`.
void edit_environment(ServerConnection* c, ServerJob* job, uint8_t opcode,
                      std::span<const uint8_t> rest);
/// Handles an end-job request: the job ends and is forgotten.
void end_job(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest);

}  // namespace quorl
