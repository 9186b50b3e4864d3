// The client driver: starts the client, places jobs on machine paths, reacts to failed
// connections and the user's abort, and stops every connection when nothing is left to do.
#pragma once

#include <cstdint>

#include "client/client_state.h"
#include "client/connection.h"

namespace quorl {

struct Job;
struct JobMachine;
struct Script;

/// Size of the read the preparation pipe's stream makes for one notice.
constexpr uint32_t PREPARATION_NOTICE_SIZE = sizeof(PreparationNotice);

/// What the run sequence hands to the client start.
struct ClientStartOptions {
  const char* job_name = nullptr;          // null: "main"
  const char* current_directory = nullptr; // the base of every relative path
  Stream* preparation_pipe = nullptr;      // read end, registered by the run sequence
  int preparation_write = -1;              // write end; the client owns it once started
  int32_t descriptor_budget = 0;
  bool check_up_to_date = true;
  bool automated = false;
};

/// Starts the client: takes over the script's machines, schedules the target and places the
/// first ready jobs. `*all_output_made` when nothing needs to run. False with the reason in
/// `*error` ("Aborted" when an abort came first).
[[nodiscard]] bool client_start(ClientState* client, Script* script,
                                const ClientStartOptions& options, bool* all_output_made,
                                ErrorText* error);

/// The preparation pipe stream's completion: handles one notice and reads the next.
Flow on_preparation_notice(Stream* stream);

/// Puts `job` on one connection of each machine it names.
void place_job(ClientState* client, Job* job);
/// After a preparation failure: tries the machines' next paths for the jobs waiting on
/// `connection`.
void move_waiting_jobs(Connection* connection);
/// Ends every job still on a failed connection, hands its log over when it is closed, and
/// stops the client when nothing is left.
Flow end_connection_jobs(Connection* connection);
/// Ends the build: runs when no job is left, on abort, and after each connection closes while
/// stopping. The event loop runs out of streams once every connection is closed.
Flow client_stop(ClientState* client);
/// Releases everything after the event loop has ended (also after a failed start).
void client_release(ClientState* client);

/// Starts preparing a never-connected connection: log header, then the preparation thread.
void start_connection(ClientState* client, Connection* connection);

/// Whether the build is over: no job alive and none ready.
bool client_idle(const ClientState* client);

/// Seconds of the request time limit (REQUEST_TIMEOUT unless a test shortened it).
int32_t request_timeout_seconds();
/// Nanoseconds part of the request time limit.
int32_t request_timeout_nanoseconds();
/// Seconds after the last job end at which an automated run stops a machine that only sends
/// keep-alives.
int64_t automated_idle_limit_seconds();

}  // namespace quorl
