#include "client/client_driver.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "client/job_requests.h"
#include "client/ssh.h"
#include "display/job_line.h"
#include "display/progress.h"
#include "runtime/monotonic_clock.h"
#include "runtime/random.h"
#include "script/job_block.h"
#include "script/job_prepare.h"
#include "script/machine.h"
#include "script/script.h"
#include "text/message.h"

namespace quorl {
namespace {

// Why a job of the build never ran, as the build log's NotRun elements say.
constexpr const char* NO_PATH_TOOK_IT = "No machine path could take the job";
constexpr const char* LOST_BEFORE_IT_STARTED =
    "The connection to its machine failed before the job started";
constexpr const char* STOPPED_BEFORE_IT_STARTED = "The build stopped before the job started";
constexpr const char* WAITS_FOR_A_FAILURE = "A job it waits for did not succeed";

int32_t g_timeout_seconds = REQUEST_TIMEOUT;
int32_t g_timeout_nanoseconds = 0;
int64_t g_idle_limit = AUTOMATED_IDLE_LIMIT;

// Test seams: tests shorten the time limits so that no test waits for minutes. Documented in
// docs/machines.md; a user has no reason to set them.
void read_time_limits() {
  if (const char* text = std::getenv("QUORL_TEST_REQUEST_TIMEOUT_MS")) {
    const long milliseconds = std::strtol(text, nullptr, 10);
    if (milliseconds > 0) {
      g_timeout_seconds = static_cast<int32_t>(milliseconds / 1000);
      g_timeout_nanoseconds = static_cast<int32_t>(milliseconds % 1000) * 1'000'000;
    }
  }
  if (const char* text = std::getenv("QUORL_TEST_IDLE_LIMIT_S")) {
    const long seconds = std::strtol(text, nullptr, 10);
    if (seconds >= 0) g_idle_limit = seconds;
  }
}

bool fail_start(ClientState* client, const char* text, ErrorText* error) {
  // The scheduler's text may go before the run sequence reads this one: it is copied.
  error_text_copy(error, "Insufficient memory", text != nullptr ? text : "");
  client->running = false;
  return false;
}

int64_t monotonic_seconds() {
  int64_t now = 0;
  int error = 0;
  return monotonic_now(&now, &error) ? now / 1'000'000'000 : 0;
}

void job_failed(ClientState* client) { client->scheduler.flags |= SCHEDULER_JOB_FAILED; }

void failed_to_run(ClientState* client, const char* format, const Job* job) {
  char* text = format_owned(format, {text_arg(job->name)});
  if (text != nullptr) post(format, {text_arg(job->name)});
  client_take_message(client, text);
}

Connection* create_connection(ClientState* client, MachineConnection* slot) {
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr) return nullptr;
  connection->client = client;
  connection->name = slot->settings.name;
  connection->hops = slot->settings.hops;
  connection->path_id = slot->settings.path_id;
  slot->connection = connection;
  return connection;
}

enum class PathResult { PLACED, NEXT, FAILED };

// Puts `job` on the connection of the path `entry` tries now.
PathResult try_path(ClientState* client, Job* job, JobMachine* entry) {
  MachineConnection* slot = &entry->machine->connections[entry->current_path];
  Connection* connection = slot->connection;
  if (connection == nullptr) connection = create_connection(client, slot);
  if (connection == nullptr) {
    failed_to_run(client, "Insufficient memory to run job {0}", job);
    return PathResult::FAILED;
  }
  if (connection->flags & CONN_FAILED) return PathResult::NEXT;
  if (connection->flags & CONN_PREPARED && !(connection->flags & CONN_CONNECTED)) {
    return PathResult::NEXT;  // closed while the build stops
  }
  if (connection->buffer == nullptr) {
    connection->buffer = static_cast<uint8_t*>(std::malloc(CONNECTION_BUFFER_SIZE));
    if (connection->buffer == nullptr) {
      failed_to_run(client, "Insufficient memory to run job {0}", job);
      return PathResult::FAILED;
    }
  }
  if (!connection->log_created) {
    char* description = format_owned("connection {0} path {1}",
                                     {text_arg(connection->name),
                                      text_arg(connection_url(connection))});
    const bool created = connection_log_create(&connection->log,
                                               description != nullptr ? description : "connection",
                                               connection->name);
    std::free(description);
    if (!created) {
      failed_to_run(client, "Cannot create a connection log for job {0}", job);
      return PathResult::FAILED;
    }
    connection->log_created = true;
  }
  // A job's files are split into paths only when it runs.
  ConnectionJob* record = split_job_files(job) ? new_connection_job(connection, job) : nullptr;
  if (record == nullptr) {
    failed_to_run(client, "Insufficient memory to run job {0}", job);
    return PathResult::FAILED;
  }
  list_push_head(connection, record, PHASE_STARTING);
  record->flags |= CJOB_WAITING;
  record->line = job_line_add(connection_url(connection), job->name);
  job->queue_state = QUEUE_STARTED;
  ++client->jobs_in_progress;
  if (connection->flags & CONN_CONNECTED) {
    // All IDs taken: the job waits on this connection until one is released.
    ScopedErrorText shortage;
    if (!assign_job_id(connection, record, shortage.get())) {
      // Placing hands no Flow on, so a shortage is the dispatcher's: it meets the job without
      // an ID, tries again and ends the connection there.
    }
    wake_connection(connection);
  } else if (!(connection->flags & CONN_STARTING)) {
    start_connection(client, connection);
  }
  return PathResult::PLACED;
}

// Whether a job may still be placed on the path: not failed, not closed while the build stops.
bool path_usable(const Connection* connection) {
  if (connection == nullptr) return true;
  if (connection->flags & CONN_FAILED) return false;
  return !(connection->flags & CONN_PREPARED) || (connection->flags & CONN_CONNECTED);
}

// The free room of a path: what its machine can take for the connection's jobs, less a share
// for each job whose commands are not done. A path not used yet has room for one job.
int64_t path_room(const Connection* connection) {
  if (connection == nullptr) return PLACEMENT_SHARE;
  return connection->load_capacity - connection->jobs_wanting_slots * PLACEMENT_SHARE;
}

// The path to try first: the usable one with the most free room, ties broken at random, so that
// jobs spread over the paths by what each already carries rather than by chance alone.
uint32_t roomiest_path(const Machine* machine) {
  uint32_t chosen = 0;
  uint32_t ties = 0;
  int64_t best = 0;
  for (uint32_t i = 0; i < machine->count; ++i) {
    const Connection* connection = machine->connections[i].connection;
    if (!path_usable(connection)) continue;
    const int64_t room = path_room(connection);
    if (ties == 0 || room > best) {
      best = room;
      chosen = i;
      ties = 1;
    } else if (room == best && random_u32() % ++ties == 0) {
      chosen = i;  // each of the tied paths is kept with the same chance
    }
  }
  // With no usable path the rotation finds none either; where it starts does not matter.
  return chosen;
}

// Tries the paths of `entry` from the one after the current, until one takes the job or the
// rotation is back at its first path.
void rotate(ClientState* client, Job* job, JobMachine* entry, bool include_current) {
  const uint32_t count = entry->path_count;
  bool first_try = include_current;
  for (;;) {
    if (!first_try) {
      entry->current_path = entry->current_path + 1 == count ? 0 : entry->current_path + 1;
      if (entry->current_path == entry->first_path) {
        job_failed(client);
        client->unplaced_jobs.emplace_back(job->name, NO_PATH_TOOK_IT);
        return;
      }
    }
    first_try = false;
    switch (try_path(client, job, entry)) {
      case PathResult::PLACED: return;
      case PathResult::FAILED: job_failed(client); return;
      case PathResult::NEXT: break;
    }
  }
}

// Gives the log of a connection that is no longer connected to the build record, once. A first
// hop never answered is completed so that the log stays readable.
void hand_over_log(ClientState* client, Connection* connection) {
  if (!connection->log_created || connection->log_handed_over) return;
  if (!connection->first_hop_logged) {
    LogRecord hop;
    hop.kind = LOG_HOP;
    hop.name = connection_url(connection);
    hop.status = HOP_NOT_PREPARED;
    hop.error_code = ECANCELED;
    hop.error_text = "The build stopped before the connection was prepared";
    hop.time = log_time_now();
    if (!connection_log_write_first_hop(&connection->log, hop)) return;
    connection->first_hop_logged = true;
  }
  // A failed write was posted; the log up to its last complete record still serves, but where
  // it ends is that failure, not damage.
  (void)connection_log_finish(&connection->log);
  const bool whole = connection_log_flush(&connection->log) && connection->log.last_error == 0;
  if (client->build_record == nullptr) {
    client->build_record = connection_log_set_create(static_cast<uint32_t>(
        client->descriptor_budget > 0 ? client->descriptor_budget : 1));
    if (client->build_record == nullptr) {
      post("Insufficient memory for the direct client");
      return;
    }
  }
  if (!add_connection_log(client->build_record, connection->log.file, connection->flags)) {
    post("Insufficient memory for the direct client");
    return;
  }
  connection->log_handed_over = true;
  if (!whole) client->build_record->cut_short = true;
}

// Ends every job of the connection; `failed` marks them as failed, and `connection_failed` the
// connection.
void finish_all_jobs(Connection* connection, bool failed, bool connection_failed) {
  ClientState* client = connection->client;
  const bool aborted = client_user_aborted(client);
  for (ConnectionJobList& list : connection->lists) {
    while (ConnectionJob* job = list.head) {
      if (failed && !(job->flags & CJOB_STARTED)) {
        // Never started on the machine: the job did not run, it did not fail.
        if (!aborted) job_failed(client);
        client->unplaced_jobs.emplace_back(
            job->job->name, aborted ? STOPPED_BEFORE_IT_STARTED : LOST_BEFORE_IT_STARTED);
      } else if (failed && aborted) {
        // Cut short by the user's abort: recorded as failed, but no job failed on its own.
        job->flags |= CJOB_FAILED;
      } else if (failed) {
        mark_job_failed(job);
        report_job_failed(job->job->name);
      }
      if ((job->flags & CJOB_STARTED) && connection->log_created &&
          !connection->log_handed_over) {
        LogRecord end;
        end.kind = LOG_END_JOB;
        end.job_id = job->job_id;
        end.status = 0;
        end.time = log_time_now();
        end.job_flags = job->flags;
        // A record that cannot be written was posted by the writer, which keeps its error
        // for the log's hand-over: the job ends all the same.
        (void)connection_log_write_record(&connection->log, end);
        client->last_job_end = monotonic_seconds();
      }
      free_connection_job(connection, job);
    }
  }
  connection->deferred_start = nullptr;
  if (connection_failed) connection->flags |= CONN_FAILED;
}

// Hands over every log not yet handed over (connections that never got a notice included).
void collect_remaining_logs(ClientState* client) {
  if (!client->machines_taken || client->machines.slots == nullptr) return;
  for (const StringMapSlot& slot : string_map_slots(&client->machines)) {
    if (slot.key == nullptr || slot.value == nullptr) continue;
    auto* machine = static_cast<Machine*>(slot.value);
    for (uint32_t i = 0; i < machine->count; ++i) {
      Connection* connection = machine->connections[i].connection;
      if (connection != nullptr && !(connection->flags & CONN_CONNECTED)) {
        hand_over_log(client, connection);
      }
    }
  }
}

// Names the jobs that never ran in the build record, so that the build log tells of them.
void record_not_run(ClientState* client) {
  if (!client->scheduler_set_up || client->build_record == nullptr) return;
  for (const WaitingJob& waiting : scheduler_waiting_jobs(&client->scheduler)) {
    const char* producer = waiting.waits_for != nullptr ? waiting.waits_for->name : nullptr;
    const char* reason = waiting.ready ? STOPPED_BEFORE_IT_STARTED
                                       : WAITS_FOR_A_FAILURE;
    if (!connection_log_set_add_not_run(client->build_record, waiting.job->name, producer,
                                        reason)) {
      post("Insufficient memory for the direct client");
      return;
    }
  }
  for (const auto& [name, reason] : client->unplaced_jobs) {
    if (!connection_log_set_add_not_run(client->build_record, name, nullptr, reason)) {
      post("Insufficient memory for the direct client");
      return;
    }
  }
}

Flow on_close_response(Connection* connection) { return close_connection(connection); }

}  // namespace

int32_t request_timeout_seconds() { return g_timeout_seconds; }
int32_t request_timeout_nanoseconds() { return g_timeout_nanoseconds; }
int64_t automated_idle_limit_seconds() { return g_idle_limit; }

bool client_job_failed(const ClientState* client) {
  return (client->scheduler.flags & SCHEDULER_JOB_FAILED) != 0;
}

bool client_idle(const ClientState* client) {
  return client->jobs_in_progress == 0 && client->scheduler.ready_head == nullptr;
}

bool client_start(ClientState* client, Script* script, const ClientStartOptions& options,
                  bool* all_output_made, ErrorText* error) {
  *all_output_made = false;
  client->running = true;
  client->descriptor_budget = options.descriptor_budget;
  client->jobs_in_progress = 0;
  client->machines = script->machines;
  client->machines_taken = true;
  script->flags &= ~SCRIPT_OWNS_MACHINES;
  read_time_limits();
  if (client->abort_requested.load()) return fail_start(client, "Aborted", error);
  client->scheduler_set_up = true;
  JobScheduler* scheduler = &client->scheduler;
  if (!scheduler_start(scheduler, options.job_name, &script->named_blocks,
                       options.check_up_to_date, options.current_directory) ||
      !scheduler_check_files(scheduler)) {
    return fail_start(client, scheduler->error_text.text, error);
  }
  if (scheduler->ready_head == nullptr) {
    *all_output_made = true;
    return true;
  }
  announce_progress(Progress::RUNNING);
  preparation_init(&client->preparation, options.preparation_write);
  client->preparation_pipe = options.preparation_pipe;
  client->start_time = log_time_now();
  client->preparation_set_up = true;
  while (Job* job = scheduler->ready_head) {
    scheduler->ready_head = job->next;
    if (scheduler->ready_head == nullptr) scheduler->ready_tail = nullptr;
    job->next = job->previous = nullptr;
    place_job(client, job);
  }
  if (options.automated) client->automated = true;
  client->last_job_end = monotonic_seconds();
  return true;
}

void place_job(ClientState* client, Job* job) {
  for (JobMachine& entry : job->job_machines) {
    const uint32_t count = entry.machine != nullptr ? entry.machine->count : 0;
    entry.path_count = count;
    if (count == 0) {
      job_failed(client);
      client->unplaced_jobs.emplace_back(job->name, NO_PATH_TOOK_IT);
      continue;
    }
    entry.first_path = count == 1 ? 0 : roomiest_path(entry.machine);
    entry.current_path = entry.first_path;
    rotate(client, job, &entry, true);
  }
}

void move_waiting_jobs(Connection* connection) {
  ClientState* client = connection->client;
  while (ConnectionJob* record = connection->lists[PHASE_STARTING].head) {
    Job* job = record->job;
    free_connection_job(connection, record);
    for (JobMachine& entry : job->job_machines) {
      if (entry.machine != nullptr && entry.current_path < entry.machine->count &&
          entry.machine->connections[entry.current_path].connection == connection) {
        rotate(client, job, &entry, false);
        break;
      }
    }
  }
}

Flow end_connection_jobs(Connection* connection) {
  ClientState* client = connection->client;
  finish_all_jobs(connection, true, true);
  if (!(connection->flags & CONN_CONNECTED)) hand_over_log(client, connection);
  if (!client->stopping && (client_idle(client) || client->abort_requested.load())) {
    return client_stop(client);
  }
  return Flow::PENDING;
}

Flow client_stop(ClientState* client) {
  if (!client->running) return Flow::PENDING;
  if (client->preparation_set_up) {
    preparation_stop(&client->preparation);
    client->preparation_set_up = false;
  }
  if (client->build_record == nullptr) {
    client->build_record = connection_log_set_create(static_cast<uint32_t>(
        client->descriptor_budget > 0 ? client->descriptor_budget : 1));
    if (client->build_record == nullptr) post("Insufficient memory for the direct client");
  }
  for (Connection* connection = client->ssh_connections; connection != nullptr;
       connection = connection->next) {
    ssh_output_close(connection);
  }
  for (Connection* connection = client->connections; connection != nullptr;
       connection = connection->next) {
    if (!(connection->flags & CONN_CONNECTED)) {
      hand_over_log(client, connection);
      continue;
    }
    client->stopping = true;
    if (connection->flags & CONN_BUSY) {
      if (connection->flags & CONN_POLL_WAIT) {
        wake_connection(connection);  // the timer's end brings the stop back here
      } else if (client->abort_requested.load()) {
        std::lock_guard<std::mutex> hold(client->mutex);
        shutdown(connection->socket_stream.fd, SHUT_RDWR);
      }
      return Flow::PENDING;
    }
    if (connection->flags & (CONN_STARTING | CONN_FAILED | CONN_CLOSING)) {
      return close_connection(connection);
    }
    // After an abort the jobs still here did not finish: they end as failed (or, for the
    // user's abort, as cut short).
    finish_all_jobs(connection, client->abort_requested.load(), false);
    connection->flags |= CONN_CLOSING;
    request_payload(connection)[0] = OP_CLOSE;
    return send_request(connection, nullptr, 1, on_close_response);
  }
  collect_remaining_logs(client);
  record_not_run(client);
  if (client->preparation_pipe != nullptr) {
    stream_close(client->preparation_pipe);
    client->preparation_pipe = nullptr;
  }
  client->running = false;
  return Flow::PENDING;
}

void client_abort(void* client_state) {
  auto* client = static_cast<ClientState*>(client_state);
  std::lock_guard<std::mutex> hold(client->mutex);
  client->abort_requested = true;
  for (Connection* connection = client->connections; connection != nullptr;
       connection = connection->next) {
    if (connection->flags & CONN_CONNECTED) shutdown(connection->socket_stream.fd, SHUT_RDWR);
  }
}

void client_release(ClientState* client) {
  if (client->preparation_set_up) {
    preparation_stop(&client->preparation);
    client->preparation_set_up = false;
  }
  client->running = false;
  if (client->build_record != nullptr) {
    connection_log_set_destroy(client->build_record);
    client->build_record = nullptr;
  }
  if (client->machines_taken) {
    if (client->machines.slots != nullptr) {
      for (const StringMapSlot& slot : string_map_slots(&client->machines)) {
        if (slot.key == nullptr || slot.value == nullptr) continue;
        auto* machine = static_cast<Machine*>(slot.value);
        for (uint32_t i = 0; i < machine->count; ++i) {
          if (machine->connections[i].connection != nullptr) {
            connection_destroy(machine->connections[i].connection);
            machine->connections[i].connection = nullptr;
          }
        }
      }
    }
    string_map_destroy(&client->machines);
    client->machines_taken = false;
  }
  client->connections = nullptr;
  client->ssh_connections = nullptr;
  // The run ends right after this: the jobs are left to the process exit.
  if (client->scheduler_set_up) scheduler_release_at_exit(&client->scheduler);
  client->scheduler_set_up = false;
  error_text_clear(&client->message);
}

}  // namespace quorl
