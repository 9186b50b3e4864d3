// The step start and the execute request: the command found as a shell would find it and
// started in the job's work area.
#pragma once

#include <cstdint>
#include <span>

#include "server/server.h"

namespace quorl {

/// Handles a step-start request for `job`: its inputs are complete.
void step_start(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest);
/// Handles an execute request for `job`: its command is queued or started.
void execute(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest);

}  // namespace quorl
