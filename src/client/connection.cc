/*
 * Runs one connection to a machine: requests are framed with a header holding the connection key,
 * a sequence number and the frame length, written on the socket stream, and the reply is read back
 * until a whole frame is in the buffer, when the parser stored with the request runs. Header-only
 * frames are keep-alives: they are echoed or skipped, except when the connection waits for a
 * header-only answer. dispatch_connection places ready jobs, then walks the per-phase job lists in
 * a fixed order, running each job's action until one starts a request, and otherwise sends a poll.
 * Every failure goes through fail_connection, which logs a marker, ends the jobs and closes the
 * connection.
 */
#include "client/connection.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/client_driver.h"
#include "client/client_state.h"
#include "client/job_phases.h"
#include "client/job_requests.h"
#include "client/ssh.h"
#include "display/job_line.h"
#include "display/machine_text.h"
#include "runtime/descriptor.h"
#include "runtime/monotonic_clock.h"
#include "script/job_block.h"
#include "script/machine.h"
#include "text/message.h"

namespace quorl {
namespace {

// The header goes into the first FRAME_HEADER_SIZE bytes of the shared buffer, so the payload must
// already sit right after it; the length field holds 16 bits.
void write_header(Connection* connection, uint16_t sequence, uint32_t frame_length) {
  const FrameHeader header{connection->connection_key, sequence,
                           static_cast<uint16_t>(frame_length)};
  write_frame_header(header,
                     std::span<uint8_t, FRAME_HEADER_SIZE>(connection->buffer, FRAME_HEADER_SIZE));
}

// Declared ahead because the stream callbacks, examine_buffer and handle_keep_alive call one
// another.
Flow on_request_written(Stream* stream);
Flow on_response_read(Stream* stream);
Flow on_keep_alive_written(Stream* stream);
Flow examine_buffer(Connection* connection);

// Starts an operation on the socket stream with the request time limit.
Flow start_socket(Connection* connection, uint8_t* buffer, uint32_t length, uint32_t mode,
                  StreamCompleteFn on_complete) {
  Stream* stream = &connection->socket_stream;
  stream->buffer = buffer;
  stream->length = length;
  stream->mode = mode;
  stream->timeout_sec = request_timeout_seconds();
  stream->timeout_nsec = request_timeout_nanoseconds();
  stream->on_complete = on_complete;
  int error = 0;
  Flow flow = stream_start(stream, &error);
  // A stream that cannot start fails the whole connection through connection_error, which also
  // closes it.
  if (flow == Flow::FAILED) {
    return connection_error(connection, "Request for machine {0} failed, error {1}", error);
  }
  return flow;
}

// Sends the request at request_payload(); `keep_alive_deadline` as in Connection.
Flow start_request(Connection* connection, ConnectionJob* job, uint32_t payload_length,
                   ResponseParser parser, int64_t keep_alive_deadline) {
  // The sequence wraps from 65535 to 1, never to 0, so each request gets a new number that
  // examine_buffer and handle_keep_alive match against.
  connection->sequence = connection->sequence == 65535 ? 1 : connection->sequence + 1;
  // The frame length counts the header: a 100-byte payload makes a 108-byte frame with the 8-byte
  // header.
  const uint32_t frame_length = payload_length + FRAME_HEADER_SIZE;
  write_header(connection, connection->sequence, frame_length);
  // CONN_BUSY keeps dispatch walks and wait_for_transfer away until frame_complete clears it.
  connection->flags |= CONN_BUSY;
  connection->parser = parser;
  // A deadline of 0 means keep-alives may go on for as long as they come; only
  // send_bounded_request sets one.
  connection->keep_alive_deadline = keep_alive_deadline;
  connection->request_job = job;
  if (job != nullptr) {
    connection->flags |= CONN_JOB_REQUEST;
  } else {
    connection->flags &= ~CONN_JOB_REQUEST;
  }
  return start_socket(connection, connection->buffer, frame_length, MODE_WRITE, on_request_written);
}

// Reads more of the response: everything up to the buffer's end, or exactly `exact` bytes.
Flow read_more(Connection* connection, uint32_t exact) {
  uint8_t* at = connection->buffer + connection->received;
  // An exact read fetches just the rest of a frame whose header is known; a partial read takes
  // whatever arrives up to the buffer's end, so a keep-alive and a reply may come in one read.
  if (exact != 0) return start_socket(connection, at, exact, MODE_READ, on_response_read);
  return start_socket(connection, at, CONNECTION_BUFFER_SIZE - connection->received,
                      MODE_READ | MODE_PARTIAL, on_response_read);
}

// Busy and per-frame state are cleared and the parser slot emptied before the parser runs, so the
// parser can start its next request and store its own parser.
Flow frame_complete(Connection* connection) {
  connection->flags &= ~CONN_BUSY;
  connection->remaining = 0;
  connection->header_only_answer = false;
  ResponseParser parser = connection->parser;
  connection->parser = nullptr;
  return parser(connection);
}

}  // namespace

// Compares whole seconds since the last job ended with the limit: with a limit of 600 and
// last_job_end 1000, a clock at 1601 s gives 601 > 600 and aborts the build. Without a clock
// reading no check is made.
void automated_idle_check(Connection* connection) {
  ClientState* client = connection->client;
  if (!client->automated || client->abort_requested.load()) return;
  int64_t now = 0;
  int error = 0;
  if (!monotonic_now(&now, &error)) return;
  const int64_t limit = automated_idle_limit_seconds();
  if (now / 1'000'000'000 - client->last_job_end <= limit) return;
  const uint64_t seconds = static_cast<uint64_t>(limit);
  post("No job made progress for {0} seconds: the automated build stops",
       {uint64_arg(seconds)});
  client->idle_limit_reached = true;
  client_abort(client);
}

namespace {

// A keep-alive followed by more bytes is dropped by moving the rest to the front: with 20 bytes
// received, 12 move and received becomes 12, then the rest is examined as a new frame without
// echoing.
Flow handle_keep_alive(Connection* connection, uint16_t sequence) {
  uint32_t n = connection->received;
  if (n > FRAME_HEADER_SIZE) {
    std::memmove(connection->buffer, connection->buffer + FRAME_HEADER_SIZE,
                 n - FRAME_HEADER_SIZE);
    connection->received = n - FRAME_HEADER_SIZE;
    return examine_buffer(connection);
  }
  automated_idle_check(connection);
  connection->received = 0;
  // Only a keep-alive for the current request counts against its deadline.
  if (sequence == connection->sequence && connection->keep_alive_deadline != 0) {
    int64_t now = 0;
    int error = 0;
    if (monotonic_now(&now, &error) && now > connection->keep_alive_deadline) {
      return connection_error(
          connection, "The machine {0} only sent keep-alives for longer than a request may take",
          0);
    }
  }
  if (sequence == connection->sequence) {
    // Echo it unchanged: the 8 bytes are still at the start of the buffer.
    return start_socket(connection, connection->buffer, FRAME_HEADER_SIZE, MODE_WRITE,
                        on_keep_alive_written);
  }
  // Keep-alives for another sequence get no echo; reading resumes from an empty buffer.
  return read_more(connection, 0);
}

// Waits for a full header, then sorts the frame: a header-only frame is the awaited answer only
// when one is expected, exactly that many bytes are in and the sequence matches; any other
// header-only frame is a keep-alive. Other frames must carry the current sequence.
Flow examine_buffer(Connection* connection) {
  const uint32_t n = connection->received;
  if (n < FRAME_HEADER_SIZE) return read_more(connection, 0);
  const FrameHeader header = read_frame_header(
      std::span<const uint8_t, FRAME_HEADER_SIZE>(connection->buffer, FRAME_HEADER_SIZE));
  if (header.key != connection->connection_key) {
    return protocol_error(connection, "The machine {0} sent an invalid response");
  }
  const uint16_t sequence = header.sequence;
  const uint32_t length = header.length;
  if (length == FRAME_HEADER_SIZE) {
    if (connection->header_only_answer && n == FRAME_HEADER_SIZE &&
        sequence == connection->sequence) {
      return frame_complete(connection);
    }
    return handle_keep_alive(connection, sequence);
  }
  if (sequence != connection->sequence) {
    return protocol_error(connection, "Unexpected sequence received");
  }
  // Fewer bytes than the header's length means the exact rest is read next; more bytes than the
  // frame means a second frame followed a reply, which is refused.
  if (length == n) return frame_complete(connection);
  if (length > n) {
    connection->remaining = length - n;
    return read_more(connection, connection->remaining);
  }
  return protocol_error(connection, "Unexpected message length received");
}

// Once the header was in before this read, the read was exact, so the count goes down: with a
// 108-byte frame and 50 bytes in, 58 remain; a 58-byte read brings it to 0 and the frame
// completes.
Flow on_response_read(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
  const uint32_t got = stream->done;
  const bool ended = (stream->flags & STREAM_ENDED) != 0;
  // The end and hang-up flags are cleared so the next operation on the stream starts without them.
  stream->flags &= ~(STREAM_ENDED | STREAM_HANGUP);
  // No bytes with the stream ended means the machine closed the connection.
  if (got == 0 && ended) {
    connection->flags &= ~CONN_BUSY;
    return connection_error(connection, "Machine {0} immediately terminated the connection", 0);
  }
  const uint32_t previous = connection->received;
  connection->received += got;
  if (previous >= FRAME_HEADER_SIZE) {
    connection->remaining -= got;
    if (connection->remaining == 0) return frame_complete(connection);
    return read_more(connection, connection->remaining);
  }
  return examine_buffer(connection);
}

Flow on_request_written(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
  // The reply is read with the parser stored by the request, from an empty buffer.
  return read_response(connection, connection->parser);
}

Flow on_keep_alive_written(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
  // After an echo the same reply is still awaited, with the same parser.
  return read_response(connection, connection->parser);
}

// The phase actions, in the order the dispatcher walks them.
using JobAction = Flow (*)(ConnectionJob* job);
// Pairs a phase list with the action run for each job on it.
struct PhaseStep {
  PhaseList list;
  JobAction action;
};
// Command executions are walked before any job start.
constexpr PhaseStep WALK_BEFORE_STARTING[] = {
    {PHASE_FIRST_COMMAND, execute_first_command},
    {PHASE_NEXT_COMMAND, execute_next_command},
};
constexpr PhaseStep WALK_AFTER_STARTING[] = {
    {PHASE_INPUT_PENDING, send_input},
    {PHASE_INPUT_ACTIVE, continue_input},
    {PHASE_OUTPUT_PENDING, send_output_request},
    {PHASE_OUTPUT_ACTIVE, continue_output},
    {PHASE_DEVENV_PENDING, send_development_environment},
    {PHASE_ENVIRONMENT_PENDING, choose_environment_edits},
    {PHASE_ENVIRONMENT_EDITS, send_environment_edit},
    {PHASE_STEP_PENDING, send_step_start},
    {PHASE_ENDING, send_end_job},
};

// A walk ends when an action returns COMPLETED, started a request (busy) or closed the connection.
bool stop_walk(const Connection* connection, Flow flow) {
  return flow == Flow::COMPLETED || (connection->flags & CONN_BUSY) ||
         !(connection->flags & CONN_CONNECTED);
}

// Runs `action` for each job of `list` in list order until the connection is busy. True when
// the walk must end (the flow is in `*flow`).
bool walk_list(Connection* connection, PhaseList list, JobAction action, Flow* flow) {
  // Every job waiting for an input transfer has inputs: the others went on when it came.
  if (list == PHASE_INPUT_PENDING && transfers_taken(connection, PHASE_INPUT_ACTIVE)) return false;
  // The next job is taken before the action runs, because the action may move the job to another
  // list and reset its links.
  ConnectionJob* job = connection->lists[list].head;
  while (job != nullptr) {
    ConnectionJob* following = job->next;
    *flow = action(job);
    if (stop_walk(connection, *flow)) return true;
    job = following;
  }
  return false;
}

// `starting`: jobs get their ID (when the IDs ran out before) and their start request.
bool walk_starting(Connection* connection, Flow* flow) {
  // While a start is deferred no other job is started.
  if (connection->deferred_start != nullptr) return false;
  ConnectionJob* job = connection->lists[PHASE_STARTING].head;
  while (job != nullptr) {
    ConnectionJob* following = job->next;
    // The exhausted flag is cleared before another ID is asked for; a failure ends the jobs short
    // of IDs, and a job still without an ID stops the starts but lets later lists be walked.
    if (job->job_id == NO_ID) {
      connection->flags &= ~CONN_IDS_EXHAUSTED;
      ErrorText error{};
      if (!assign_job_id(connection, job, &error)) {
        *flow = end_ids_short(connection, &error);
        return true;
      }
      if (job->job_id == NO_ID) {
        *flow = Flow::PENDING;
        return false;
      }
    }
    *flow = send_start_job(job);
    if (stop_walk(connection, *flow)) return true;
    // A start that was deferred stops further starts in this walk.
    if (connection->deferred_start != nullptr) return false;
    job = following;
  }
  return false;
}

// Logs the marker when a log exists, tells the user unless the build was aborted, and ends the
// connection's jobs; if ending them returns COMPLETED, the connection is not closed here.
Flow fail_connection(Connection* connection, uint8_t marker, uint32_t error) {
  ClientState* client = connection->client;
  const char* text = error_text_or_empty(client->message);
  if (connection->log_created) {
    // A marker that cannot be written was posted by the writer; the connection fails anyway.
    (void)connection_log_write_connection_marker(&connection->log, marker, log_time_now(), error,
                                                 text);
  }
  // The log keeps the text as it came; a machine's refusal reason may hold anything, so what
  // is shown from here on is the printable form.
  const std::string shown = printable_machine_text(text);
  // A connection the client shut down itself, for the user's abort, did not fail: the build
  // says once that it was aborted.
  if (!client->abort_requested.load()) {
    post("Machine failed with connection error: {0}", {text_arg(shown.c_str())});
  }
  // The stored message is replaced by its printable form only when the two differ.
  if (shown != text) client_take_message(client, strdup(shown.c_str()));
  // The connection's jobs end with it; a stop that this starts closes the connection too.
  connection->flags |= CONN_FAILED;
  if ((connection->flags & CONN_STARTING) && !client->stopping &&
      !client->abort_requested.load()) {
    // The machine never accepted this path: nothing was started on it, so its jobs try the
    // machine's other paths, as they do when a path cannot be prepared at all.
    connection->flags &= ~CONN_STARTING;
    // The jobs still waiting on this path are handed to the machine's other paths.
    move_waiting_jobs(connection);
  }
  Flow flow = end_connection_jobs(connection);
  if (flow == Flow::COMPLETED) return flow;
  return close_connection(connection);
}

// Jobs before their outputs still run or will run processes: they weigh on the machine's load.
bool wants_slot(uint8_t list) { return list < PHASE_OUTPUT_PENDING; }

}  // namespace

// Appends at the tail in constant time, keeping count, the job's list and jobs_wanting_slots in
// step; the job must not be on a list, which move_job ensures.
void list_append(Connection* connection, ConnectionJob* job, PhaseList list) {
  ConnectionJobList* jobs = &connection->lists[list];
  job->previous = jobs->tail;
  job->next = nullptr;
  if (jobs->tail != nullptr) jobs->tail->next = job;
  jobs->tail = job;
  if (jobs->head == nullptr) jobs->head = job;
  ++jobs->count;
  job->list = list;
  if (wants_slot(list)) ++connection->jobs_wanting_slots;
}

// As list_append, but the job goes first, to be walked before the jobs already waiting.
void list_push_head(Connection* connection, ConnectionJob* job, PhaseList list) {
  ConnectionJobList* jobs = &connection->lists[list];
  job->next = jobs->head;
  job->previous = nullptr;
  if (jobs->head != nullptr) jobs->head->previous = job;
  jobs->head = job;
  if (jobs->tail == nullptr) jobs->tail = job;
  ++jobs->count;
  job->list = list;
  if (wants_slot(list)) ++connection->jobs_wanting_slots;
}

// A job on no list is left alone; the slot count is lowered from the old list before the job is
// marked PHASE_NONE.
void list_remove(ConnectionJob* job) {
  if (job->list == PHASE_NONE) return;
  ConnectionJobList* jobs = &job->connection->lists[job->list];
  if (job->previous != nullptr) {
    job->previous->next = job->next;
  } else {
    jobs->head = job->next;
  }
  if (job->next != nullptr) {
    job->next->previous = job->previous;
  } else {
    jobs->tail = job->previous;
  }
  job->next = job->previous = nullptr;
  --jobs->count;
  if (wants_slot(job->list)) --job->connection->jobs_wanting_slots;
  job->list = PHASE_NONE;
}

// True once the active list holds TRANSFERS_AT_ONCE jobs or more.
bool transfers_taken(const Connection* connection, PhaseList active) {
  return connection->lists[active].count >= TRANSFERS_AT_ONCE;
}

// Schedules a later dispatch through a zero-delay poll timer; a busy or closed connection gets no
// timer.
Flow wait_for_transfer(Connection* connection) {
  if ((connection->flags & CONN_BUSY) || !(connection->flags & CONN_CONNECTED)) {
    return Flow::PENDING;
  }
  return start_poll_timer(connection, 0, 0);
}

void move_job(ConnectionJob* job, PhaseList list) {
  list_remove(job);
  list_append(job->connection, job, list);
}

Flow send_request(Connection* connection, ConnectionJob* job, uint32_t payload_length,
                  ResponseParser parser) {
  // No keep-alive deadline: the machine may keep this request alive indefinitely.
  return start_request(connection, job, payload_length, parser, 0);
}

// The deadline is now plus the request time limit: with 30 s and 0 ns, now + 30,000,000,000 ns,
// after which keep-alives for this request fail the connection.
Flow send_bounded_request(Connection* connection, ConnectionJob* job, uint32_t payload_length,
                          ResponseParser parser) {
  int64_t now = 0;
  int error = 0;
  const int64_t limit =
      int64_t{request_timeout_seconds()} * 1'000'000'000 + request_timeout_nanoseconds();
  // Without a clock the request is bounded by its time limit alone, as any other.
  const int64_t deadline = monotonic_now(&now, &error) ? now + limit : 0;
  return start_request(connection, job, payload_length, parser, deadline);
}

// Unlike start_request, the sequence is given and connection->sequence is not advanced, and no job
// or deadline is recorded.
Flow send_frame(Connection* connection, uint16_t sequence, uint32_t payload_length,
                ResponseParser parser) {
  write_header(connection, sequence, payload_length + FRAME_HEADER_SIZE);
  connection->flags |= CONN_BUSY;
  connection->flags &= ~CONN_JOB_REQUEST;
  connection->parser = parser;
  connection->keep_alive_deadline = 0;
  connection->request_job = nullptr;
  return start_socket(connection, connection->buffer, payload_length + FRAME_HEADER_SIZE,
                      MODE_WRITE, on_request_written);
}

// The reply overwrites the buffer from offset 0, where the sent frame was.
Flow read_response(Connection* connection, ResponseParser parser) {
  connection->parser = parser;
  connection->received = 0;
  connection->remaining = 0;
  return read_more(connection, 0);
}

bool log_request(Connection* connection, std::span<const uint8_t> request,
                 std::span<const uint8_t> placeholder) {
  return connection_log_begin_request(&connection->log, request, placeholder);
}

bool log_bytes(Connection* connection, std::span<const uint8_t> bytes) {
  return connection_log_append(&connection->log, bytes);
}

bool log_commit(Connection* connection) { return connection_log_commit(&connection->log); }

// Falls back to EIO when the log writer recorded no error code.
Flow log_failure(Connection* connection) {
  // The writer has posted why; the log cannot be trusted past its commit point. The
  // connection is named as in the log, like the writer's own message.
  const int32_t error = connection->log.last_error != 0 ? connection->log.last_error : EIO;
  client_take_message(connection->client,
                      format_owned("Cannot write to the log for connection {0}, error {1}",
                                   {text_arg(connection->log.name.c_str()), int32_arg(error)}));
  connection->flags |= CONN_FAILED;
  return fail_connection(connection, MARKER_CONNECTION_ERROR, static_cast<uint32_t>(error));
}

// Only a payload too short to parse fails at once; any other check result is left in answer->check
// for job_answer_valid.
bool read_job_answer(Connection* connection, uint8_t opcode, const char* corrupt,
                     JobAnswer* answer, Flow* flow) {
  answer->payload = response_payload(connection);
  answer->corrupt = corrupt;
  answer->check = parse_status_response(opcode, answer->payload, &answer->response);
  if (answer->check != ResponseCheck::TOO_SHORT) return true;
  *flow = protocol_error(connection, corrupt);
  return false;
}

// Text gets a terminating zero byte after it; a failed write or commit fails the connection.
bool log_job_answer(Connection* connection, std::span<const uint8_t> logged, bool text,
                    Flow* flow) {
  static constexpr uint8_t TERMINATOR[1] = {0};
  if (log_bytes(connection, logged) && (!text || log_bytes(connection, TERMINATOR)) &&
      log_commit(connection)) {
    return true;
  }
  *flow = log_failure(connection);
  return false;
}

// Any result but VALID ends the connection with a protocol error; an unknown status also marks the
// job failed when asked.
bool job_answer_valid(ConnectionJob* job, const JobAnswer& answer, bool unknown_fails_job,
                      Flow* flow) {
  if (answer.check == ResponseCheck::VALID) return true;
  if (unknown_fails_job && answer.check == ResponseCheck::UNKNOWN_STATUS) mark_job_failed(job);
  *flow = protocol_error(job->connection, answer.corrupt);
  return false;
}

Flow dispatch_connection(Connection* connection) {
  ClientState* client = connection->client;
  if (client->stopping) return client_stop(client);
  bool aborted = false;
  {
    // The abort flag is read under the client mutex, the same lock close_connection takes around
    // shutting the socket.
    std::lock_guard<std::mutex> hold(client->mutex);
    aborted = client->abort_requested.load();
  }
  if (aborted) return client_stop(client);

  JobScheduler* scheduler = &client->scheduler;
  // Every ready job is unlinked from the scheduler queue and placed before the walks, so newly
  // placed jobs are on the phase lists.
  while (Job* job = scheduler->ready_head) {
    scheduler->ready_head = job->next;
    if (scheduler->ready_head == nullptr) scheduler->ready_tail = nullptr;
    job->next = job->previous = nullptr;
    place_job(client, job);
  }
  // Ready jobs that found no usable path leave nothing running: the build is over.
  if (client_idle(client)) return client_stop(client);
  // A busy or closed connection is left until its pending operation completes.
  if (!(connection->flags & CONN_CONNECTED) || (connection->flags & CONN_BUSY)) {
    return Flow::PENDING;
  }
  Flow flow = Flow::PENDING;
  for (const PhaseStep& step : WALK_BEFORE_STARTING) {
    if (walk_list(connection, step.list, step.action, &flow)) return flow;
  }
  if (walk_starting(connection, &flow)) return flow;
  for (const PhaseStep& step : WALK_AFTER_STARTING) {
    if (walk_list(connection, step.list, step.action, &flow)) return flow;
  }
  // When no action started a request, the connection polls the machine.
  return send_poll(connection);
}

// BUSY and POLL_WAIT keep dispatch from sending while the timer runs; both are cleared if the
// timer cannot start.
Flow start_poll_timer(Connection* connection, int32_t seconds, int32_t nanoseconds) {
  connection->flags |= CONN_BUSY | CONN_POLL_WAIT;
  Stream* timer = &connection->poll_timer;
  timer->timeout_sec = seconds;
  timer->timeout_nsec = nanoseconds;
  // A timer with no delay at all is a deferred call: it runs after the streams ready now.
  timer->mode = (seconds == 0 && nanoseconds == 0) ? (MODE_READ | MODE_DEFERRED) : MODE_READ;
  int error = 0;
  Flow flow = stream_start(timer, &error);
  if (flow == Flow::FAILED) {
    connection->flags &= ~(CONN_BUSY | CONN_POLL_WAIT);
    return connection_error(connection, "Request for machine {0} failed, error {1}", error);
  }
  return flow;
}

void wake_connection(Connection* connection) {
  // Only a connection waiting on its poll timer is woken: the wait is cut to a deferred call.
  if (!(connection->flags & CONN_POLL_WAIT) || !(connection->flags & CONN_CONNECTED)) return;
  Stream* timer = &connection->poll_timer;
  timer->timeout_sec = 0;
  timer->timeout_nsec = 0;
  timer->mode = MODE_READ | MODE_DEFERRED;
  int error = 0;
  (void)stream_start(timer, &error);  // deferred: only queued, never completes here
}

// The format gets the connection's URL as {0} and the error code as {1}.
Flow connection_error(Connection* connection, const char* format, int32_t error) {
  client_take_message(connection->client,
                      format_owned(format, {text_arg(connection_url(connection)),
                                            int32_arg(error)}));
  connection->flags |= CONN_FAILED;
  return fail_connection(connection, MARKER_CONNECTION_ERROR, static_cast<uint32_t>(error));
}

Flow protocol_error(Connection* connection, const char* format) {
  client_take_message(connection->client,
                      format_owned(format, {text_arg(connection_url(connection))}));
  // The client records that a protocol error happened; the marker carries no error code.
  connection->client->protocol_error = true;
  return fail_connection(connection, MARKER_PROTOCOL_ERROR, 0);
}

Flow end_with_protocol_marker(Connection* connection, uint32_t error_code) {
  return fail_connection(connection, MARKER_PROTOCOL_ERROR, error_code);
}

Flow machine_refused(Connection* connection) { return end_with_protocol_marker(connection, 0); }

Flow close_connection(Connection* connection) {
  // An already closed connection is not closed again.
  if (!(connection->flags & CONN_CONNECTED)) return Flow::PENDING;
  ClientState* client = connection->client;
  // The abort path shuts sockets down from another thread: the descriptor must not be closed
  // (and perhaps reused) while it looks at it.
  {
    std::lock_guard<std::mutex> hold(client->mutex);
    connection->flags &= ~(CONN_CONNECTED | CONN_BUSY | CONN_POLL_WAIT);
    stream_close(&connection->socket_stream);
  }
  // The job ID map goes with the connection; the flag prevents a second destroy in
  // connection_destroy.
  if (connection->job_ids_created) {
    string_map_destroy(&connection->job_ids);
    connection->job_ids_created = false;
  }
  stream_close(&connection->poll_timer);
  ssh_output_close(connection);
  if (client->stopping) return client_stop(client);
  return Flow::PENDING;
}

const char* connection_url(const Connection* connection) {
  // A connection without hops is named by an empty string.
  return connection->hops != nullptr ? connection->hops->url : "";
}

void client_set_message(ClientState* client, const char* text) {
  error_text_set(&client->message, text);
}

void client_take_message(ClientState* client, char* text) {
  error_text_adopt(&client->message, text);
}

// The error's text moves to the client and the source is emptied, so it is freed only once.
void client_take_error(ClientState* client, ErrorText* error) {
  error_text_clear(&client->message);
  client->message = *error;
  *error = ErrorText{};
}

// Tears down SSH when any of its command line, directory or process exists, then releases every
// in-use job record's phase state and display line before freeing the blocks, the ID map, the log
// file and the buffer.
void connection_destroy(Connection* connection) {
  if (connection->ssh_command_line != nullptr || connection->ssh_directory != nullptr ||
      connection->ssh_pid > 0) {
    ssh_teardown(connection);
  }
  for (ConnectionJobBlock* block = connection->record_blocks; block != nullptr;) {
    for (ConnectionJob& job : block->records) {
      if (!job.in_use) continue;
      release_job_phases(&job);
      job_line_remove(job.line);
      std::free(job.line_text);
    }
    ConnectionJobBlock* next = block->next;
    delete block;
    block = next;
  }
  if (connection->job_ids_created) string_map_destroy(&connection->job_ids);
  if (connection->log_created && connection->log.file != nullptr) {
    temp_file_remove(connection->log.file);
  }
  std::free(connection->buffer);
  delete connection;
}

}  // namespace quorl
