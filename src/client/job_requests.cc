/*
 * Sends a job's opening and closing requests to the machine and handles their answers: start job,
 * an optional development environment, the environment edits and end job, with the records and IDs
 * these need. Each send function writes the payload, logs the request with a placeholder and hands
 * the answer to its response handler, which reads and logs the status before moving the job to its
 * next phase list. Job IDs come from a per-connection cycle, with a map from each ID's key to its
 * record, and records come from a free list refilled in blocks. Failures go through fail_job or
 * end_job_now, and finish_connection_job then decides whether the client keeps dispatching or
 * stops.
 */
#include "client/job_requests.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/client_driver.h"
#include "client/client_state.h"
#include "client/job_phases.h"
#include "display/job_line.h"
#include "protocol/statuses.h"
#include "runtime/monotonic_clock.h"
#include "script/data_member.h"
#include "script/job_block.h"
#include "text/message.h"

namespace quorl {
namespace {

// IDs cycle over 1 to 254; after 254 the next candidate is 1.
constexpr uint8_t MAX_JOB_ID = 254;

// Reads the answer to the job's `opcode` request into `*response`, judged before it is logged.
// False when it is corrupt: the job then fails too when the status is one the request does not
// have, and `*flow` is the protocol error `corrupt`.
[[nodiscard]] bool read_job_response(Connection* connection, ConnectionJob* job, uint8_t opcode,
                                     const char* corrupt, StatusResponse* response, Flow* flow) {
  JobAnswer answer;
  if (!read_job_answer(connection, opcode, corrupt, &answer, flow) ||
      !job_answer_valid(job, answer, true, flow)) {
    return false;
  }
  *response = answer.response;
  return true;
}


// A job whose concurrency factor is unset is sent with the default.
uint8_t concurrency_of(const Job* job) {
  return job->concurrency_factor == CONCURRENCY_UNSET ? DEFAULT_CONCURRENCY
                                                      : job->concurrency_factor;
}

// A job whose texts do not fit one frame cannot be sent whole; cutting them would change what
// runs on the machine, so the job is refused.
Flow refuse_oversized(ConnectionJob* job, const char* what) {
  // E2BIG is the error code the failure marker carries.
  client_take_message(job->connection->client,
                      format_owned("The {0} of job {1} does not fit in one request",
                                   {text_arg(what), text_arg(job->job->name)}));
  return fail_job(job, E2BIG);
}

// --- Start job ---

Flow on_start_job_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  StatusResponse response;
  Flow flow = Flow::PENDING;
  if (!read_job_response(connection, job, OP_START_JOB, "Start job response from {0} corrupt",
                         &response, &flow)) {
    return flow;
  }
  // The response is logged as status, error code when the status has one, time, connection name,
  // path ID and job name, and the log is committed before the job moves.
  const auto status = static_cast<StartJobStatus>(response.status);
  LogBytes bytes(text_encoding(connection->log.wide));
  bytes.u32(response.status);
  if (status_has_error_code(OP_START_JOB, response.status)) bytes.u32(response.error_code);
  bytes.time(log_time_now());
  bytes.byte_string(connection->name);
  bytes.u32(connection->path_id);
  bytes.byte_string(job->job->name);
  if (!connection_log_append(&connection->log, bytes) || !log_commit(connection)) {
    return log_failure(connection);
  }
  // A started job leaves the waiting state. It goes to the development-environment list when it
  // has one, and otherwise straight to the environment edits.
  if (status == StartJobStatus::STARTED) {
    job->flags |= CJOB_STARTED;
    job->flags &= ~CJOB_WAITING;
    list_remove(job);
    if (job_details(job->job).development_environment != nullptr) {
      list_append(connection, job, PHASE_DEVENV_PENDING);
      return send_development_environment(job);
    }
    list_append(connection, job, PHASE_ENVIRONMENT_PENDING);
    return choose_environment_edits(job);
  }
  // A deferred job is kept as the connection's deferred start while the dispatcher goes on;
  // free_connection_job clears that pointer when the record is freed.
  if (status == StartJobStatus::DEFERRED) {
    connection->deferred_start = job;
    return dispatch_connection(connection);
  }
  // Any other status means the machine did not start the job, so it is freed without an end-job
  // request.
  mark_job_failed(job);
  list_remove(job);
  return finish_connection_job(connection, job);
}

// --- Development environment ---

Flow on_development_environment_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  StatusResponse response;
  Flow flow = Flow::PENDING;
  if (!read_job_response(connection, job, OP_SET_DEVELOPMENT_ENVIRONMENT,
                         "Set development environment response from {0} corrupt", &response,
                         &flow)) {
    return flow;
  }
  const auto status = static_cast<DevelopmentEnvironmentStatus>(response.status);
  LogBytes bytes(text_encoding(connection->log.wide));
  bytes.u32(response.status);
  if (!connection_log_append(&connection->log, bytes) || !log_commit(connection)) {
    return log_failure(connection);
  }
  if (status == DevelopmentEnvironmentStatus::SET) {
    move_job(job, PHASE_ENVIRONMENT_PENDING);
    return choose_environment_edits(job);
  }
  // The job was started, so a refused development environment still ends it on the machine with an
  // end-job request.
  mark_job_failed(job);
  move_job(job, PHASE_ENDING);
  return send_end_job(job);
}

// --- Environment edits ---

constexpr uint8_t EDIT_OPCODES[3] = {OP_REPLACE_ENVIRONMENT, OP_PREFIX_ENVIRONMENT,
                                     OP_SUFFIX_ENVIRONMENT};
// The three tables share one index: 0 replace, 1 prefix, 2 suffix, for opcode, flag, name and
// answer texts alike.
constexpr uint32_t EDIT_FLAGS[3] = {CJOB_SENDING_REPLACE, CJOB_SENDING_PREFIX,
                                    CJOB_SENDING_SUFFIX};
constexpr const char* EDIT_NAMES[3] = {"Replace", "Prefix", "Suffix"};
// One row per edit table and one column per answer status.
constexpr const char* EDIT_TEXTS[3][5] = {
    {nullptr, "The replace environment request specified an invalid job",
     "Insufficient memory on the machine to replace an environment variable",
     "The replace environment request was corrupt",
     "The replace environment request was made at an invalid time"},
    {nullptr, "The prefix environment request specified an invalid job",
     "Insufficient memory on the machine to prefix an environment variable",
     "The prefix environment request was corrupt",
     "The prefix environment request was made at an invalid time"},
    {nullptr, "The suffix environment request specified an invalid job",
     "Insufficient memory on the machine to suffix an environment variable",
     "The suffix environment request was corrupt",
     "The suffix environment request was made at an invalid time"},
};

// Any table number above 1 gives the suffix table.
const StringMap* edit_table(const Job* job, uint32_t table) {
  const JobDetails& details = job_details(job);
  switch (table) {
    case 0: return &details.environment_replace;
    case 1: return &details.environment_prefix;
    default: return &details.environment_suffix;
  }
}

// The value list of the live slot `slot` of `table`, or null.
const ValueMember* slot_values(Job* job, uint32_t table, uint32_t slot) {
  const StringMap* map = edit_table(job, table);
  if (map->slots == nullptr || slot >= map->slot_count) return nullptr;
  const StringMapSlot& entry = map->slots[slot];
  // A slot counts as live only when both its key and its value are set.
  if (entry.key == nullptr || entry.value == nullptr) return nullptr;
  return static_cast<const ValueMember*>(entry.value);
}

// A slot's values are NUL-terminated strings packed one after another in `values`, `used` bytes in
// all. An offset holds a value when it lies within `used` and not on a NUL, so an empty string
// ends the list.
bool has_value_at(const ValueMember* values, uint32_t offset) {
  return values != nullptr && values->values != nullptr && offset < values->used &&
         values->values[offset] != '\0';
}

// Moves the cursor from (table, slot) on to the first slot that has a value. False when every
// table is exhausted.
bool seek_edit(ConnectionJob* job, uint32_t table, uint32_t slot) {
  // The slot resets to 0 for each following table. Starting at (0, 3) with no value left in table
  // 0, the first slot of table 1 whose first value is nonempty is chosen, at offset 0.
  for (; table < 3; ++table, slot = 0) {
    const StringMap* map = edit_table(job->job, table);
    const uint32_t count = map->slots != nullptr ? map->slot_count : 0;
    for (; slot < count; ++slot) {
      if (has_value_at(slot_values(job->job, table, slot), 0)) {
        job->edit_table = table;
        job->edit_slot = slot;
        job->edit_value_offset = 0;
        return true;
      }
    }
  }
  return false;
}

// Moves past the value just sent. False when it was the last edit.
bool advance_edit(ConnectionJob* job) {
  const ValueMember* values = slot_values(job->job, job->edit_table, job->edit_slot);
  if (values != nullptr) {
    const char* value = values->values + job->edit_value_offset;
    // The next value starts past the current one and its terminator. Values "A\0BC\0" with used 5
    // go from offset 0 to 2, then from 2 to 5, which is not below `used`, so the cursor seeks the
    // next slot.
    const uint32_t next = job->edit_value_offset + static_cast<uint32_t>(std::strlen(value)) + 1;
    if (has_value_at(values, next)) {
      job->edit_value_offset = next;
      return true;
    }
  }
  return seek_edit(job, job->edit_table, job->edit_slot + 1);
}

// The sending flags are cleared once the edits are done, or when there were none.
Flow start_input(ConnectionJob* job) {
  job->flags &= ~(CJOB_SENDING_REPLACE | CJOB_SENDING_PREFIX | CJOB_SENDING_SUFFIX);
  move_job(job, PHASE_INPUT_PENDING);
  return send_input(job);
}

Flow on_edit_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  const uint32_t table = job->edit_table;
  // The corrupt-answer text is built for the table of the edit in flight, since the cursor still
  // points at it.
  const std::string corrupt = std::string(EDIT_NAMES[table]) + " environment response from {0} corrupt";
  StatusResponse response;
  Flow flow = Flow::PENDING;
  if (!read_job_response(connection, job, EDIT_OPCODES[table], corrupt.c_str(), &response,
                         &flow)) {
    return flow;
  }
  const auto status = static_cast<EnvironmentStatus>(response.status);
  LogBytes bytes(text_encoding(connection->log.wide));
  bytes.u32(response.status);
  if (!connection_log_append(&connection->log, bytes) || !log_commit(connection)) {
    return log_failure(connection);
  }
  // An accepted edit moves the cursor on. After the last one the job goes to the input phase;
  // otherwise dispatch_connection takes over with the cursor on the next edit.
  if (status == EnvironmentStatus::EDITED) {
    if (!advance_edit(job)) return start_input(job);
    return dispatch_connection(connection);
  }
  // A memory shortage on the machine fails only the job; any other refusal also goes through
  // end_with_protocol_marker.
  client_set_message(connection->client, EDIT_TEXTS[table][response.status]);
  if (status == EnvironmentStatus::NO_MEMORY) return fail_job(job, 0);
  mark_job_failed(job);
  return end_with_protocol_marker(connection, 0);
}

// Appends `text` (UTF-8) with its terminator, as UTF-16LE when the connection is wide. False
// when it does not fit below `limit`.
bool put_text(Connection* connection, uint32_t* length, const char* text, uint32_t limit) {
  const bool wide = (connection->flags & CONN_WIDE) != 0;
  std::string encoded = log_text(text, text_encoding(wide));
  const uint32_t terminator = wide ? 2 : 1;
  // Nothing is written when the text would not fit. With length 2, 10 encoded bytes and a wide
  // connection, 2 + 10 + 2 = 14 must not exceed `limit`, and `*length` becomes 14.
  if (*length + encoded.size() + terminator > limit) return false;
  uint8_t* at = request_payload(connection) + *length;
  std::memcpy(at, encoded.data(), encoded.size());
  std::memset(at + encoded.size(), 0, terminator);
  *length += static_cast<uint32_t>(encoded.size()) + terminator;
  return true;
}

}  // namespace

// The key is two characters: '0' plus id / 36, then id % 36 as a base-36 digit. For 47 that is '1'
// and 11, giving "1b"; 254 gives "72".
void job_id_key(uint8_t id, char key[3]) {
  key[0] = static_cast<char>('0' + id / 36);
  const int digit = id % 36;
  key[1] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  key[2] = '\0';
}

// A job that already has an ID keeps it. The search starts at next_job_id and tries at most 254
// candidates. The first key not in the map is copied into the record, and that copy serves as the
// map's key, with next_job_id moving one past the chosen ID. When every candidate is taken it
// returns true with the ID still unset and CONN_IDS_EXHAUSTED set.
bool assign_job_id(Connection* connection, ConnectionJob* job, ErrorText* error) {
  if (job->job_id != NO_ID) return true;
  uint8_t id = connection->next_job_id;
  for (uint32_t tried = 0; tried < MAX_JOB_ID; ++tried) {
    char key[3];
    job_id_key(id, key);
    if (string_map_find(&connection->job_ids, key) == nullptr) {
      std::memcpy(job->job_id_key, key, sizeof key);
      if (!string_map_insert(&connection->job_ids, job->job_id_key, job, nullptr)) {
        return error_text_set(error, "Insufficient memory for the direct client");
      }
      job->job_id = id;
      connection->next_job_id = id == MAX_JOB_ID ? 1 : static_cast<uint8_t>(id + 1);
      return true;
    }
    id = id == MAX_JOB_ID ? 1 : static_cast<uint8_t>(id + 1);
  }
  connection->flags |= CONN_IDS_EXHAUSTED;
  return true;
}

// The error text passes to the client, and the connection ends with an ENOMEM protocol marker.
Flow end_ids_short(Connection* connection, ErrorText* error) {
  client_take_error(connection->client, error);
  return end_with_protocol_marker(connection, ENOMEM);
}

// When the free list is empty, a new block is allocated and all its records are pushed, so the
// block's last record comes out first; a failed allocation returns null. The record is reset to
// its defaults before use.
ConnectionJob* new_connection_job(Connection* connection, Job* job) {
  if (connection->free_records == nullptr) {
    auto* block = new (std::nothrow) ConnectionJobBlock;
    if (block == nullptr) return nullptr;
    block->next = connection->record_blocks;
    connection->record_blocks = block;
    for (ConnectionJob& record : block->records) {
      record.next = connection->free_records;
      connection->free_records = &record;
    }
  }
  ConnectionJob* record = connection->free_records;
  connection->free_records = record->next;
  *record = ConnectionJob{};
  record->job = job;
  record->connection = connection;
  record->in_use = true;
  return record;
}

// The record leaves its list, its phases' state is released and its display line removed, and its
// ID key leaves the map. Then the connection's pointers to it are cleared, so neither
// deferred_start nor request_job points at a free record, and the record goes back on the free
// list.
void free_connection_job(Connection* connection, ConnectionJob* job) {
  list_remove(job);
  release_job_phases(job);
  job_line_remove(job->line);
  job->line = nullptr;
  std::free(job->line_text);
  job->line_text = nullptr;
  if (job->job_id != NO_ID && connection->job_ids_created) {
    // The key handed back is the record's own: nothing to free.
    (void)string_map_remove(&connection->job_ids, job->job_id_key);
  }
  if (connection->deferred_start == job) connection->deferred_start = nullptr;
  if (connection->request_job == job) connection->request_job = nullptr;
  --connection->client->jobs_in_progress;
  job->in_use = false;
  job->next = connection->free_records;
  connection->free_records = job;
}

// The payload is three bytes: opcode, ID and concurrency factor. The logged placeholder has the
// layout on_start_job_response appends, with 0 for the status and no error code.
Flow send_start_job(ConnectionJob* job) {
  Connection* connection = job->connection;
  uint8_t* p = request_payload(connection);
  p[0] = OP_START_JOB;
  p[1] = job->job_id;
  p[2] = concurrency_of(job->job);
  LogBytes placeholder(text_encoding(connection->log.wide));
  placeholder.u32(0);
  placeholder.time(log_time_now());
  placeholder.byte_string(connection->name);
  placeholder.u32(connection->path_id);
  placeholder.byte_string(job->job->name);
  if (!log_request(connection, {p, 3}, placeholder.bytes())) return log_failure(connection);
  return send_request(connection, job, 3, on_start_job_response);
}

Flow send_development_environment(ConnectionJob* job) {
  Connection* connection = job->connection;
  const char* text = job_details(job->job).development_environment;
  // The size counts the terminator; the payload is 2 + size bytes, with the text copied as stored.
  const uint32_t size = static_cast<uint32_t>(std::strlen(text)) + 1;
  if (2 + size > MAX_PAYLOAD_SIZE) return refuse_oversized(job, "development environment");
  uint8_t* p = request_payload(connection);
  p[0] = OP_SET_DEVELOPMENT_ENVIRONMENT;
  p[1] = job->job_id;
  std::memcpy(p + 2, text, size);
  static constexpr uint8_t PLACEHOLDER[4] = {};
  if (!log_request(connection, {p, 2 + size}, PLACEHOLDER)) return log_failure(connection);
  return send_request(connection, job, 2 + size, on_development_environment_response);
}

// With no edit at all the job skips straight to the input phase.
Flow choose_environment_edits(ConnectionJob* job) {
  if (!seek_edit(job, 0, 0)) return start_input(job);
  move_job(job, PHASE_ENVIRONMENT_EDITS);
  return send_environment_edit(job);
}

Flow send_environment_edit(ConnectionJob* job) {
  Connection* connection = job->connection;
  const uint32_t table = job->edit_table;
  const StringMap* map = edit_table(job->job, table);
  // Relies on seek_edit or advance_edit having left the cursor on a live slot with a value.
  const char* name = map->slots[job->edit_slot].key;
  const ValueMember* values = slot_values(job->job, table, job->edit_slot);
  const char* value = values->values + job->edit_value_offset;
  uint8_t* p = request_payload(connection);
  p[0] = EDIT_OPCODES[table];
  p[1] = job->job_id;
  uint32_t length = 2;
  if (!put_text(connection, &length, name, MAX_PAYLOAD_SIZE) ||
      !put_text(connection, &length, value, MAX_PAYLOAD_SIZE)) {
    return refuse_oversized(job, "environment");
  }
  // Only the current table's flag stays set.
  job->flags &= ~(CJOB_SENDING_REPLACE | CJOB_SENDING_PREFIX | CJOB_SENDING_SUFFIX);
  job->flags |= EDIT_FLAGS[table];
  static constexpr uint8_t PLACEHOLDER[4] = {};
  if (!log_request(connection, {p, length}, PLACEHOLDER)) return log_failure(connection);
  return send_request(connection, job, length, on_edit_response);
}

namespace {

Flow on_end_job_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  StatusResponse response;
  Flow flow = Flow::PENDING;
  if (!read_job_response(connection, job, OP_END_JOB, "End job response from {0} corrupt",
                         &response, &flow)) {
    return flow;
  }
  // Only an ENDED answer reports the job, as failed or succeeded according to CJOB_FAILED; any
  // other status marks the failure without a report.
  if (static_cast<EndJobStatus>(response.status) == EndJobStatus::ENDED) {
    if (job->flags & CJOB_FAILED) {
      report_job_failed(job->job->name);
    } else {
      report_job_succeeded(job->job->name);
    }
  } else {
    mark_job_failed(job);
  }
  LogBytes bytes(text_encoding(connection->log.wide));
  bytes.u32(response.status);
  bytes.time(log_time_now());
  bytes.u32(job->flags);
  note_progress(connection->client);
  if (!connection_log_append(&connection->log, bytes) || !log_commit(connection)) {
    return log_failure(connection);
  }
  return finish_connection_job(connection, job);
}

}  // namespace

// The monotonic time in nanoseconds is stored in whole seconds, so 5,500,000,000 becomes 5. When
// the clock fails, last_job_end keeps its value.
void note_progress(ClientState* client) {
  int64_t now = 0;
  int error = 0;
  if (monotonic_now(&now, &error)) client->last_job_end = now / 1'000'000'000;
}

Flow send_end_job(ConnectionJob* job) {
  Connection* connection = job->connection;
  uint8_t* p = request_payload(connection);
  p[0] = OP_END_JOB;
  p[1] = job->job_id;
  LogBytes placeholder(text_encoding(connection->log.wide));
  placeholder.u32(0);
  placeholder.time(log_time_now());
  placeholder.u32(job->flags);
  if (!log_request(connection, {p, 2}, placeholder.bytes())) return log_failure(connection);
  return send_request(connection, job, 2, on_end_job_response);
}

// The scheduler flag records that some job failed, beyond this job's own flag.
void mark_job_failed(ConnectionJob* job) {
  job->flags |= CJOB_FAILED;
  job->connection->client->scheduler.flags |= SCHEDULER_JOB_FAILED;
}

Flow fail_job(ConnectionJob* job, uint32_t error_code) {
  Connection* connection = job->connection;
  ClientState* client = connection->client;
  // The reason is the client's current message. The marker is written before the job is marked, so
  // a log failure returns without marking it.
  const char* reason = error_text_or_empty(client->message);
  LogRecord marker;
  marker.kind = LOG_MARKER;
  marker.marker_code = MARKER_JOB_FAILED;
  marker.job_id = job->job_id;
  marker.job_name = job->job->name;
  marker.time = log_time_now();
  marker.error_code = error_code;
  marker.error_text = reason;
  // A job without an ID names itself in the marker; the build log gives it an element of its
  // own, so the failure is recorded even though the machine never saw the job.
  if (!connection_log_write_job_marker(&connection->log, marker)) {
    return log_failure(connection);
  }
  mark_job_failed(job);
  post("The job {0} failed: {1}", {text_arg(job->job->name), text_arg(reason)});
  return end_job_now(job);
}

// A job the machine never started is freed at once, with no request. A started job moves to the
// ending list. When the connection is busy or not connected, the connection is woken and the
// end-job request is left for the dispatcher; otherwise it goes out now.
Flow end_job_now(ConnectionJob* job) {
  Connection* connection = job->connection;
  if (!(job->flags & CJOB_STARTED)) {
    list_remove(job);
    return finish_connection_job(connection, job);
  }
  move_job(job, PHASE_ENDING);
  if ((connection->flags & CONN_BUSY) || !(connection->flags & CONN_CONNECTED)) {
    wake_connection(connection);  // the request does not wait out a poll timer
    return Flow::PENDING;
  }
  return send_end_job(job);
}

// The record is freed first, so `job` must not be used after this call. The client stops only when
// it is not already stopping and is idle.
Flow finish_connection_job(Connection* connection, ConnectionJob* job) {
  free_connection_job(connection, job);
  ClientState* client = connection->client;
  if (client->stopping || !client_idle(client)) return dispatch_connection(connection);
  return client_stop(client);
}

}  // namespace quorl
