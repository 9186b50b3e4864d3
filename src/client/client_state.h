// The state of the client that the run sequence and the display share.
#pragma once

#include <atomic>

#include "schedule/job_scheduler.h"

namespace quorl {

/// The client's run-wide record. The driver grows it; the run sequence reads these fields.
struct ClientState {
  JobScheduler scheduler;
  bool scheduler_set_up = false;  // `scheduler` must be destroyed
  std::atomic<bool> abort_requested{false};
  char* message = nullptr;  // the failure text of the client, owned
  bool job_failed = false;
  bool protocol_error = false;
};

/// Asks the client to abort (callable from any thread).
void client_abort(void* client_state);

}  // namespace quorl
