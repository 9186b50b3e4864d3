// The input archive of a job: extracted into its work area chunk by chunk, every path kept
// inside it, each file given the times it had on the client.
#pragma once

#include <cstdint>
#include <span>

#include "server/server.h"

namespace quorl {

/// Handles an input-transfer request for `job`: `data` is the next chunk of its archive, empty
/// at its end.
void transfer_input(ServerConnection* c, ServerJob* job, std::span<const uint8_t> data);
/// Ends the job's input archive, if any: its files are closed and its state freed.
void finish_input(ServerJob* job);

}  // namespace quorl
