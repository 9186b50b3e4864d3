// The outputs of a job: named by add-output requests, checked, then sent back as an archive,
// one chunk per request.
#pragma once

#include <cstdint>
#include <span>

#include "server/server.h"

namespace quorl {

/// Handles an add-output request for `job`: each output named is checked and kept.
void add_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest);
/// Handles a reset-output request: the outputs named so far are forgotten.
void reset_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest);
/// Handles an output-transfer request: the next chunk of the outputs' archive is answered.
void transfer_output(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest);
/// Ends the job's output archive, if any.
void finish_output(ServerJob* job);

}  // namespace quorl
