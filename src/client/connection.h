// One connection to a build machine path: the frame, the request/response exchange, the
// dispatcher that chooses the next request among the connection's jobs, and failure and close.
//
// Everything here runs on the event-loop thread. Every function that may start a stream
// operation returns the loop's `Flow` and must be returned from at once (see event_loop.h).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <span>

#include "display/ssh_output.h"
#include "log/connection_log.h"
#include "protocol/frame.h"
#include "protocol/opcodes.h"
#include "protocol/statuses.h"
#include "runtime/descriptor.h"
#include "runtime/event_loop.h"
#include "runtime/string_map.h"
#include "text/error_text.h"

namespace quorl {

struct ClientState;
struct Connection;
struct ConnectionSettings;
struct Job;
struct JobLine;
struct MachinePath;
struct StepCommand;
// Per-job state of the command, input and output phases; defined where those phases live.
struct CommandState;
struct InputTransfer;
struct OutputTransfer;

// The frame: an 8-byte little-endian header (key, sequence, total length) and a payload.
constexpr uint32_t CONNECTION_BUFFER_SIZE = 65536;

/// Seconds a request may wait for each read or write of its exchange.
constexpr int32_t REQUEST_TIMEOUT = 90;
/// Seconds after the last job end at which an automated run gives up on a machine that only
/// sends keep-alives.
constexpr int64_t AUTOMATED_IDLE_LIMIT = 1800;


// Connection flags.
constexpr uint32_t CONN_CONNECTED = 0x01;     // streams registered; not yet closed
constexpr uint32_t CONN_SOCKET_OPEN = 0x02;   // the socket is connected
constexpr uint32_t CONN_BUSY = 0x04;          // a request is outstanding or the poll timer runs
constexpr uint32_t CONN_STARTING = 0x08;      // preparation asked, greeting not yet accepted
constexpr uint32_t CONN_WIDE = 0x10;          // texts are UTF-16LE
constexpr uint32_t CONN_IDS_EXHAUSTED = 0x20; // a job waits for a free job ID
constexpr uint32_t CONN_PREPARED = 0x40;      // the streams were set up once
constexpr uint32_t CONN_FAILED = 0x80;        // no new job is placed on it
constexpr uint32_t CONN_JOB_REQUEST = 0x100;  // the outstanding request belongs to a job
constexpr uint32_t CONN_TUNNEL_STREAM = 0x1000;  // the ssh output stream is registered
constexpr uint32_t CONN_POLL_WAIT = 0x2000;   // busy only because the poll timer runs
constexpr uint32_t CONN_HANDSHAKE_DONE = 0x4000;  // the version answer was accepted
constexpr uint32_t CONN_CLOSING = 0x8000;     // OP_CLOSE was sent

// Flags of a ConnectionJob (`ConnectionJob::flags`).
constexpr uint32_t CJOB_WAITING = 0x1;              // waiting in `starting`
constexpr uint32_t CJOB_SENDING_PREFIX = 0x80;      // the prefix table is being sent
constexpr uint32_t CJOB_SENDING_SUFFIX = 0x100;     // the suffix table is being sent
constexpr uint32_t CJOB_SENDING_REPLACE = 0x200;    // the replace table is being sent
constexpr uint32_t CJOB_RETURNED_ZERO = 0x400;      // the process returned 0
constexpr uint32_t CJOB_PROCESS_FAILED = 0x800;     // the process failed
constexpr uint32_t CJOB_STDOUT_ENDED = 0x1000;      // standard output ended
constexpr uint32_t CJOB_STDERR_ENDED = 0x2000;      // standard error ended
constexpr uint32_t CJOB_FAILED = 0x4000;            // the job failed
constexpr uint32_t CJOB_STARTED = 0x8000;           // the machine accepted the start

// Flags of the command being executed (`ConnectionJob::command_flags`): the StepCommand's
// COMMAND_* bits, plus this one.
constexpr uint32_t CJOB_COMMAND_DONE = 0x10;  // the command's executions are done

/// What one job counts for in the placement estimate of a path's free room: a whole machine's
/// worth, in the 256ths that load reports use.
constexpr int64_t PLACEMENT_SHARE = 256;

/// The job ID byte of a job that has none yet.
constexpr uint8_t NO_ID = 255;

/// The phase lists of a connection, in field order. The dispatcher walks them in its own order.
enum PhaseList : uint8_t {
  PHASE_STARTING = 0,
  PHASE_DEVENV_PENDING,
  PHASE_ENVIRONMENT_PENDING,
  PHASE_ENVIRONMENT_EDITS,
  PHASE_INPUT_PENDING,
  PHASE_INPUT_ACTIVE,
  PHASE_STEP_PENDING,
  PHASE_FIRST_COMMAND,
  PHASE_EXECUTING,
  PHASE_NEXT_COMMAND,
  PHASE_OUTPUT_PENDING,
  PHASE_OUTPUT_ACTIVE,
  PHASE_ENDING,
  PHASE_COUNT,
  PHASE_NONE = 255,  // on no list (free, or being finished)
};

struct ConnectionJob;

/// A doubly linked list of ConnectionJob records, walked from head to tail.
struct ConnectionJobList {
  ConnectionJob* head = nullptr;
  ConnectionJob* tail = nullptr;
  uint32_t count = 0;
};

/// Input transfers, and apart from them output transfers, that one connection runs at once:
/// one on the wire and the next packed or unpacked meanwhile. The other jobs wait for their
/// turn without buffers, so memory does not grow with the jobs in flight.
constexpr uint32_t TRANSFERS_AT_ONCE = 2;

/// Whether the transfers of `active` (PHASE_INPUT_ACTIVE or PHASE_OUTPUT_ACTIVE) on
/// `connection` are all taken.
bool transfers_taken(const Connection* connection, PhaseList active);

/// A job that waits for a transfer keeps its place. An answer's handler that ends here has
/// sent nothing, so a free connection is dispatched again once the loop has run: the
/// transfers that hold the places go on then.
Flow wait_for_transfer(Connection* connection);

/// One job on one connection.
struct ConnectionJob {
  ConnectionJob* next = nullptr;
  ConnectionJob* previous = nullptr;
  Job* job = nullptr;
  Connection* connection = nullptr;

  // Environment-edit cursor: table (0 replace, 1 prefix, 2 suffix), slot in the table's map,
  // and the offset of the next value within that variable's value list.
  uint32_t edit_table = 0;
  uint32_t edit_slot = 0;
  uint32_t edit_value_offset = 0;

  // Command phase: the command being executed and its execution state (owned by the command
  // phase, released by release_job_phases), and argument scratch that only grows.
  const StepCommand* command = nullptr;
  uint32_t command_index = 0;
  CommandState* command_state = nullptr;
  uint8_t* arguments = nullptr;
  uint32_t arguments_capacity = 0;

  // Transfers of the input and output phases (owned by those phases).
  InputTransfer* input_transfer = nullptr;
  OutputTransfer* output_transfer = nullptr;

  JobLine* line = nullptr;    // the job's status line (screen mode), or null
  char* line_text = nullptr;  // the machine path text shown on the line, owned

  uint32_t command_flags = 0;  // COMMAND_* of the current command, plus CJOB_COMMAND_DONE
  uint32_t flags = 0;          // CJOB_*
  uint8_t job_id = NO_ID;
  char job_id_key[3] = {0, 0, 0};
  uint8_t list = PHASE_NONE;   // the PhaseList it is on
  bool in_use = false;
};

/// ConnectionJob records are allocated in blocks of this many per connection.
constexpr uint32_t CONNECTION_JOB_BLOCK = 20;

/// A block of ConnectionJob records.
struct ConnectionJobBlock {
  ConnectionJobBlock* next = nullptr;
  ConnectionJob records[CONNECTION_JOB_BLOCK];
};

/// Called when a whole response frame is in the buffer (`received` bytes, header included).
using ResponseParser = Flow (*)(Connection* connection);

/// One connection per machine path: the path's hops and every bit of run-time state.
struct Connection {
  Connection* next = nullptr;  // the client's list of prepared connections, or the
                               // preparation thread's request list
  ClientState* client = nullptr;
  ConnectionJobList lists[PHASE_COUNT];
  ConnectionJob* deferred_start = nullptr;  // the job whose start the machine deferred
  ConnectionJob* free_records = nullptr;
  ConnectionJobBlock* record_blocks = nullptr;
  StringMap job_ids{};  // job-ID key -> ConnectionJob
  bool job_ids_created = false;
  const char* name = nullptr;        // the machine's name
  MachinePath* hops = nullptr;       // the first hop
  MachinePath* current_hop = nullptr;
  char encoding[128] = {};           // the five texts of the encoding answer, each ended by 0
  const char* encoding_texts[5] = {};
  uint32_t path_id = 0;
  uint32_t flags = 0;                // CONN_*

  Stream socket_stream;
  Stream poll_timer;
  Stream ssh_stream;

  ConnectionLog log;
  bool log_created = false;
  bool first_hop_logged = false;     // the first hop record is complete
  bool log_handed_over = false;      // the build record owns the log
  uint8_t* buffer = nullptr;         // CONNECTION_BUFFER_SIZE bytes

  // Filled by the preparation thread before its notice.
  sockaddr_storage address{};
  uint32_t address_length = 0;
  UniqueFd socket_fd;                // until handed to the socket stream
  char* ssh_command_line = nullptr;  // owned; null when none (or ssh ended early)
  pid_t ssh_pid = 0;
  UniqueFd ssh_output;               // pty master or output pipe read end, not yet a stream
  int prompt_fd = -1;                // with a terminal: ssh_output's descriptor, lent to the relay
  char* ssh_socket_path = nullptr;   // owned: the tunnel's local socket
  char* ssh_directory = nullptr;     // owned: the private directory holding it

  ResponseParser parser = nullptr;   // of the outstanding request
  // Monotonic nanoseconds after which keep-alives no longer extend the outstanding request;
  // 0 while they always do.
  int64_t keep_alive_deadline = 0;
  // The outstanding request may be answered by a header alone (no separators at all); such a
  // frame is then its answer, not a keep-alive.
  bool header_only_answer = false;
  ConnectionJob* request_job = nullptr;  // owner of the outstanding job request
  uint32_t remaining = 0;
  uint32_t received = 0;
  uint32_t recalculate_count = 0;
  uint32_t connection_key = 0;
  uint32_t separator_count = 0;
  uint16_t sequence = 0;
  uint16_t peer_major = 0, peer_minor = 0, peer_build = 0;
  uint32_t peer_patch = 0;
  uint8_t separators[8] = {};
  uint8_t next_job_id = 1;
  uint32_t poll_backoff = 0;         // the poll phase's back-off step
  int64_t last_poll_answer = 0;      // monotonic nanoseconds when a poll was last answered
  // Placement by load: the jobs here whose commands are not done yet (on a list before
  // `output_pending`), and what the machine can take for them (its latest load report's free
  // capacity plus a share for each job executing when it came; one share before any report).
  int32_t jobs_wanting_slots = 0;
  int64_t load_capacity = PLACEMENT_SHARE;
  uint8_t ssh_buffer[256] = {};      // ssh output read without a terminal
  SshOutputPrinter ssh_printer = {};  // ssh's output printed line by line without a terminal
};

// --- The phase lists ---

/// Appends `job` at the tail of list `list` (it must be on no list).
void list_append(Connection* connection, ConnectionJob* job, PhaseList list);
/// Puts `job` at the head of list `list` (it must be on no list).
void list_push_head(Connection* connection, ConnectionJob* job, PhaseList list);
/// Takes `job` off its list (no-op when it is on none).
void list_remove(ConnectionJob* job);
/// Moves `job` from its list to the tail of `list`.
void move_job(ConnectionJob* job, PhaseList list);

// --- Framing and exchange ---

/// The payload area of the connection buffer (right after the header).
inline uint8_t* request_payload(Connection* connection) {
  return connection->buffer + FRAME_HEADER_SIZE;
}
/// The payload of the response now in the buffer.
inline std::span<const uint8_t> response_payload(const Connection* connection) {
  return {connection->buffer + FRAME_HEADER_SIZE, connection->received - FRAME_HEADER_SIZE};
}

/// Sends the request whose `payload_length` bytes were written at request_payload(), then
/// reads its response and hands it to `parser`. `job` (null for requests of the connection)
/// becomes the socket stream's owner for error reports. Logging the request, with its
/// placeholder answer, is the caller's (log_request) before this call.
Flow send_request(Connection* connection, ConnectionJob* job, uint32_t payload_length,
                  ResponseParser parser);

/// As send_request, but keep-alives extend the wait for the response only until the request's
/// time limit has passed since now: a lone keep-alive after that fails the connection. For
/// requests that a machine always answers at once, so that one which only keeps the request
/// alive cannot hold the job for ever.
Flow send_bounded_request(Connection* connection, ConnectionJob* job, uint32_t payload_length,
                          ResponseParser parser);

/// Sends a frame under an explicit sequence number (the greeting's 0), without an opcode rule.
Flow send_frame(Connection* connection, uint16_t sequence, uint32_t payload_length,
                ResponseParser parser);

/// Starts reading the response to the outstanding request for `parser`.
Flow read_response(Connection* connection, ResponseParser parser);

/// Begins the log record of a request: `request` now, `placeholder` as its answer should a
/// job marker have to follow before the answer. False after the write failure was reported
/// (the connection then ends with a connection error; the returned flow says how).
[[nodiscard]] bool log_request(Connection* connection, std::span<const uint8_t> request,
                               std::span<const uint8_t> placeholder);
/// Appends bytes to the connection log. False when the write failed (already posted).
[[nodiscard]] bool log_bytes(Connection* connection, std::span<const uint8_t> bytes);
/// Moves the commit point. False when that failed (already posted).
[[nodiscard]] bool log_commit(Connection* connection);
/// Ends the connection after a failed log write ("Cannot write to the log ..." was posted).
Flow log_failure(Connection* connection);

// --- Answers to job requests ---

/// The answer now in the buffer to a job's request, read by the request's row.
struct JobAnswer {
  std::span<const uint8_t> payload;
  StatusResponse response;
  ResponseCheck check = ResponseCheck::VALID;
  const char* corrupt = nullptr;  // the protocol error's text should it not be valid
};

/// Reads the answer to the job request `opcode` into `*answer`. False when it is shorter than
/// a status: `*flow` is then the protocol error `corrupt`.
[[nodiscard]] bool read_job_answer(Connection* connection, uint8_t opcode, const char* corrupt,
                                   JobAnswer* answer, Flow* flow);
/// Appends `logged`, the part of an answer its request's record keeps (then a text's
/// terminator when `text`), and commits the record. False when the write failed: `*flow` is
/// then the log failure.
[[nodiscard]] bool log_job_answer(Connection* connection, std::span<const uint8_t> logged,
                                  bool text, Flow* flow);
/// Judges an answer read by read_job_answer. False when it is not valid: `*flow` is then its
/// protocol error, and a status the request does not have fails `job` too when
/// `unknown_fails_job`.
[[nodiscard]] bool job_answer_valid(ConnectionJob* job, const JobAnswer& answer,
                                    bool unknown_fails_job, Flow* flow);

/// Runs after every exchange that leaves the connection idle, on the poll timer and when
/// jobs were added: places ready jobs, then sends the next request of the connection's jobs
/// in phase order, or a poll.
Flow dispatch_connection(Connection* connection);

/// Arms the poll timer for the given delay; the connection is busy until it expires (or is cut
/// short by new work), then it is dispatched again.
Flow start_poll_timer(Connection* connection, int32_t seconds, int32_t nanoseconds);
/// Cuts a running poll timer short so that the connection is dispatched at once.
void wake_connection(Connection* connection);

/// The connection fails: `format` (with {0} the machine's URL and {1} `error`) becomes the
/// client's message, the connection-error marker is logged, its jobs end, and it is closed.
Flow connection_error(Connection* connection, const char* format, int32_t error);
/// As connection_error with a protocol-error marker and the client's protocol-error flag.
Flow protocol_error(Connection* connection, const char* format);
/// Ends the connection with the protocol-error marker and `error_code`, its text already the
/// client's message, without counting a protocol error of the client: a well-formed answer
/// that refuses what was asked (a rejected greeting, an edit the machine calls invalid) is
/// the machine's word, not a fault in the exchange.
Flow end_with_protocol_marker(Connection* connection, uint32_t error_code);
/// The machine refused the connection (its reason is already the client's message).
Flow machine_refused(Connection* connection);
/// Closes the connection's streams once (it must be connected); continues a stop in progress.
Flow close_connection(Connection* connection);

/// The URL of the connection's first hop: the machine's name in messages.
const char* connection_url(const Connection* connection);

// --- Jobs on the connection ---

/// Gives `job` a job ID on its connection, unless every ID is taken: the job then keeps NO_ID
/// and the connection is marked CONN_IDS_EXHAUSTED. False when memory ran out, with the text
/// in `*error`; the caller ends the connection (end_ids_short) where it can hand on the Flow.
[[nodiscard]] bool assign_job_id(Connection* connection, ConnectionJob* job, ErrorText* error);
/// Ends the connection after assign_job_id failed: `*error` becomes the client's message
/// (and is taken from `error`), then the protocol-error marker with ENOMEM.
Flow end_ids_short(Connection* connection, ErrorText* error);

/// Marks the job failed: its flag and the scheduler's job_failed.
void mark_job_failed(ConnectionJob* job);
/// In an automated run, when no job has made progress (ended, or brought output or a process
/// event in a poll) for longer than the idle limit: the machines only keep the build alive, so
/// it stops as an abort does, saying why.
void automated_idle_check(Connection* connection);
/// Something happened for a job: the idle limit starts again.
void note_progress(ClientState* client);

/// The client cannot go on with `job`: logs the job-failure marker with `error_code` and the
/// client's message, posts "The job {0} failed: {1}", and ends the job on the machine.
Flow fail_job(ConnectionJob* job, uint32_t error_code);
/// Puts `job` on `ending` and sends its end-job request now; while another request is out, the
/// dispatcher sends it next, a poll timer being cut short so that it does not wait that out.
Flow end_job_now(ConnectionJob* job);
/// The job is done on this connection: releases its record and ID, then dispatches or ends
/// the build.
Flow finish_connection_job(Connection* connection, ConnectionJob* job);

/// Replaces the client's message with a fixed text (a literal: it is not copied).
void client_set_message(ClientState* client, const char* text);
/// Replaces the client's message with an owned text from malloc (null leaves none: readers
/// then use "").
void client_take_message(ClientState* client, char* text);
/// Replaces the client's message with `*error`, which is left without a text.
void client_take_error(ClientState* client, ErrorText* error);

/// Destroys the run-time state of a connection that is no longer connected (its log, buffer,
/// records, ssh state) and frees it.
void connection_destroy(Connection* connection);

}  // namespace quorl
