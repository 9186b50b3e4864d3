// The client's run-wide state: the scheduler, the machines and their connections, the build
// record, and what the run sequence reads when the build is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "client/preparation.h"
#include "log/connection_log_set.h"
#include "runtime/event_loop.h"
#include "runtime/string_map.h"
#include "schedule/job_scheduler.h"
#include "text/error_text.h"

namespace quorl {

struct Connection;

/// The client's run-wide record, allocated by the run sequence for the whole run.
struct ClientState {
  JobScheduler scheduler;
  StringMap machines{};           // taken over from the script; owns every Machine
  bool machines_taken = false;
  ConnectionLogSet* build_record = nullptr;  // created when the client stops
  Stream* preparation_pipe = nullptr;        // the read end's stream (the run sequence's)
  EventLoop* loop = nullptr;                 // the loop the streams of connections join
  Connection* connections = nullptr;         // prepared connections, newest first
  Connection* ssh_connections = nullptr;     // failed connections whose ssh output still runs
  std::mutex mutex;               // abort flag and connection list
  PreparationThread preparation;
  LogTime start_time;
  int64_t last_job_end = 0;       // monotonic seconds, for the automated idle check
  ErrorText message{};            // the last failure text
  // Jobs that never started on a machine, with why: their names and a fixed text.
  std::vector<std::pair<const char*, const char*>> unplaced_jobs;
  int32_t jobs_in_progress = 0;   // ConnectionJob records alive on all connections
  int32_t descriptor_budget = 0;
  bool scheduler_set_up = false;
  bool preparation_set_up = false;  // the preparation list is ready for requests
  bool running = false;
  bool stopping = false;
  bool protocol_error = false;
  bool automated = false;
  std::atomic<bool> abort_requested{false};
  bool idle_limit_reached = false;  // the abort was the automated idle limit's, not the user's
};

/// Whether the user (Backspace, an interrupt) stopped the build: the jobs it cut short did not
/// fail on their own. The idle limit's abort is a failure of the build.
inline bool client_user_aborted(const ClientState* client) {
  return client->abort_requested.load() && !client->idle_limit_reached;
}

/// Whether a job failed or could not be placed.
bool client_job_failed(const ClientState* client);

/// Asks the client to abort (callable from any thread, the status display's included): sets
/// the abort flag and shuts every connected socket down, so the build stops.
void client_abort(void* client_state);

}  // namespace quorl
