// Starting the client: the scheduler decides what runs before any machine is contacted.
#pragma once

#include "client/client_state.h"

namespace quorl {

struct Script;

/// Schedules `job_name` (a job or project; "main" when null) of `script`, naming files relative
/// to `current_directory`, and sets `all_output_made` when no job needs to run. The scheduler
/// takes over the jobs it prepares. `check_up_to_date` is false for a full rebuild. False with
/// the reason in the client's message ("Aborted" when an abort came first).
[[nodiscard]] bool client_start(ClientState* client, const char* job_name, Script* script,
                                const char* current_directory, bool check_up_to_date,
                                bool* all_output_made);

/// Releases what the client holds: the scheduler with its jobs, and the message.
void client_release(ClientState* client);

}  // namespace quorl
