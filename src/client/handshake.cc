// From a prepared socket to a connection that carries jobs: the preparation notice, the
// connect check, the greeting, tunnels hop by hop, and the four handshake exchanges.
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/client_driver.h"
#include "client/client_state.h"
#include "client/job_requests.h"
#include "client/ssh.h"
#include "display/prompt_relay.h"
#include "protocol/byte_reader.h"
#include "protocol/handshake.h"
#include "protocol/statuses.h"
#include "runtime/descriptor.h"
#include "runtime/random.h"
#include "runtime/terminal.h"
#include "script/machine.h"
#include "text/message.h"

namespace quorl {
namespace {

// send_greeting_again copies exactly these bytes of GREETING into the request payload and sends
// them as one frame.
constexpr uint32_t GREETING_LENGTH = GREETING.size();
// The count is reset by send_greeting and raised before the check, so 100 RECALCULATE answers are
// each answered with a new greeting, and the 101st ends the connection as too busy.
constexpr uint32_t MAX_RECALCULATE = 100;
/// A next-hop URL this long or longer cannot be sent whole.
constexpr uint32_t MAX_HOP_URL = 1024;

/// The most address bytes an open tunnel's answer may carry: what a hop record holds.
constexpr uint32_t MAX_TUNNEL_ADDRESS = 128;
/// The fewest text bytes after the error code of a failed tunnel's answer.
constexpr size_t MIN_TUNNEL_FAILURE_TEXT = 4;

// The payload of the answer just received.
std::span<const uint8_t> answer(const Connection* connection) {
  // The payload starts after the frame header and runs to the bytes received. It is meaningful
  // only while the buffer still holds a whole answer frame.
  return {connection->buffer + FRAME_HEADER_SIZE, connection->received - FRAME_HEADER_SIZE};
}

Flow send_encoding(Connection* connection);
// on_tunnel_response must be able to start the next tunnel, but send_tunnel is defined after it.
Flow send_tunnel(Connection* connection);

// --- Handshake ---

Flow on_version_response(Connection* connection) {
  // This is the last exchange. The peer's version is stored only once read_version_answer reports
  // the answer valid.
  PeerVersion version;
  if (read_version_answer(answer(connection), &version) != HandshakeCheck::VALID) {
    return protocol_error(connection, "Version response from {0} corrupt");
  }
  connection->peer_major = version.major;
  connection->peer_minor = version.minor;
  connection->peer_build = version.build;
  connection->peer_patch = version.patch;
  // send_version logged its request with a zero-filled placeholder of VERSION_ANSWER_SIZE bytes.
  // The answer's own bytes are logged here, and a failing log ends the connection before it counts
  // as handshaken.
  if (!log_bytes(connection, answer(connection)) || !log_commit(connection)) {
    return log_failure(connection);
  }
  // This is set before IDs are handed out and before dispatch_connection runs, which then sees a
  // connection ready for jobs.
  connection->flags |= CONN_HANDSHAKE_DONE;
  // Only starting jobs without an ID get one. A failed assignment ends through end_ids_short with
  // its error. A successful call that still leaves NO_ID stops the loop, so later starting jobs
  // also stay without IDs.
  for (ConnectionJob* job = connection->lists[PHASE_STARTING].head; job != nullptr;
       job = job->next) {
    if (job->job_id != NO_ID) continue;
    ErrorText error{};
    if (!assign_job_id(connection, job, &error)) return end_ids_short(connection, &error);
    if (job->job_id == NO_ID) break;
  }
  return dispatch_connection(connection);
}

Flow send_version(Connection* connection) {
  uint8_t* p = request_payload(connection);
  p[0] = OP_VERSION;
  // The placeholder has the answer's size and is all zeros. on_version_response logs the real
  // answer once it arrives.
  static constexpr uint8_t PLACEHOLDER[VERSION_ANSWER_SIZE] = {};
  if (!log_request(connection, {p, 1}, PLACEHOLDER)) return log_failure(connection);
  return send_request(connection, nullptr, 1, on_version_response);
}

// Follows next_hop to the final hop of the path. Returns nullptr for a connection without hops.
const MachinePath* last_hop(const Connection* connection) {
  const MachinePath* hop = connection->hops;
  while (hop != nullptr && hop->next_hop != nullptr) hop = hop->next_hop;
  return hop;
}

Flow on_capabilities_response(Connection* connection) {
  uint8_t flags = 0;
  switch (check_capabilities_answer(answer(connection), &flags)) {
    case HandshakeCheck::VALID:
      break;
    case HandshakeCheck::TOO_SHORT:
      return protocol_error(connection, "Capabilities response from {0} too short");
    case HandshakeCheck::WRONG_TYPE:
      return protocol_error(connection, "Capabilities response from {0} incorrect type");
    default:
      return protocol_error(connection, "Capabilities response from {0} too long");
  }
  // The warning is raised only when the final hop is a secure server and the machine did not
  // report CAPABILITY_SECURE_ONLY. It is a warning only: the handshake goes on to the version
  // exchange.
  const MachinePath* hop = last_hop(connection);
  if (!(flags & CAPABILITY_SECURE_ONLY) && hop != nullptr && hop->kind == HOP_SECURE_SERVER) {
    post_warning(message_build(
        "A secure connection was made to a machine configured insecurely. Insecure "
        "connections to {0} are possible.",
        {text_arg(connection_url(connection))}));
  }
  return send_version(connection);
}

Flow send_capabilities(Connection* connection) {
  request_payload(connection)[0] = OP_CAPABILITIES;
  return send_request(connection, nullptr, 1, on_capabilities_response);
}

Flow on_separators_response(Connection* connection) {
  const std::span<const uint8_t> separators = answer(connection);
  // The separators are checked in the encoding learned by the previous exchange, so the encoding
  // must be asked for before the separators.
  const bool wide = (connection->flags & CONN_WIDE) != 0;
  uint32_t count = 0;
  switch (check_separators_answer(separators, text_encoding(wide), &count)) {
    case HandshakeCheck::VALID:
      break;
    case HandshakeCheck::TOO_LONG:
      return protocol_error(connection, "Separators response from {0} too long");
    default:
      return protocol_error(connection, "Corrupt separators response from {0}");
  }
  // Clearing the whole buffer first leaves zero bytes after a shorter answer. A VALID answer
  // without separators is empty and leaves the buffer all zeros.
  std::memset(connection->separators, 0, sizeof connection->separators);
  std::memcpy(connection->separators, separators.data(), separators.size());
  connection->separator_count = count;
  return send_capabilities(connection);
}

Flow send_separators(Connection* connection) {
  request_payload(connection)[0] = OP_SEPARATORS;
  // A machine without separators answers with an empty payload: a frame of the header alone.
  connection->header_only_answer = true;
  return send_request(connection, nullptr, 1, on_separators_response);
}

Flow on_encoding_response(Connection* connection) {
  const std::span<const uint8_t> texts = answer(connection);
  switch (check_encoding_answer(texts)) {
    case HandshakeCheck::VALID:
      break;
    case HandshakeCheck::TOO_LONG:
      return protocol_error(connection, "Encoding response from {0} too long");
    default:
      return protocol_error(connection, "Corrupt encoding response from {0}");
  }
  // The cleared buffer keeps zero bytes after the copied answer. Each slot of encoding_texts then
  // points just past the previous text's terminator. For example, an answer of "UTF-16LE\0x\0"
  // gives the first slot "UTF-16LE" and the second "x".
  std::memset(connection->encoding, 0, sizeof connection->encoding);
  std::memcpy(connection->encoding, texts.data(), texts.size());
  const char* text = connection->encoding;
  for (const char*& slot : connection->encoding_texts) {
    slot = text;
    text += std::strlen(text) + 1;
  }
  // The first text is compared without regard to case. From here on, both the connection's texts
  // and its log are treated as UTF-16LE.
  if (strcasecmp(connection->encoding_texts[0], "UTF-16LE") == 0) {
    connection->flags |= CONN_WIDE;
    connection->log.wide = true;
  }
  return send_separators(connection);
}

Flow send_encoding(Connection* connection) {
  request_payload(connection)[0] = OP_ENCODING;
  return send_request(connection, nullptr, 1, on_encoding_response);
}

// --- Tunnels ---

// A tunnel the server could not open: the path is unusable, and every job waiting on it ends
// so that the build can finish.
Flow tunnel_failed(Connection* connection) {
  // The path is marked failed for the whole scheduler. If ending the jobs completes the operation,
  // that result is returned and the connection is not closed here.
  connection->flags |= CONN_FAILED;
  connection->client->scheduler.flags |= SCHEDULER_JOB_FAILED;
  Flow flow = end_connection_jobs(connection);
  if (flow == Flow::COMPLETED) return flow;
  return close_connection(connection);
}

Flow on_tunnel_response(Connection* connection) {
  // Every answer begins with a 32-bit status. A missing status is reported as corrupt.
  ByteReader reader(answer(connection));
  uint32_t status = 0;
  if (!reader.u32(&status)) return protocol_error(connection, "Tunnel response from {0} corrupt");
  // The bytes are built in the log's encoding and are used only for the record of a tunnel that
  // did not open.
  LogBytes bytes(text_encoding(connection->log.wide));
  switch (status) {
    case status_value(TunnelStatus::OPEN): {
      // The address must fit a hop record, or the log would be unreadable.
      uint32_t count = 0;
      // The answer must end exactly after the address. For example, a count of 16 with 16 bytes
      // left is accepted, but 16 with 20 bytes left, or any count above 128, is corrupt.
      if (!reader.u32(&count) || count > MAX_TUNNEL_ADDRESS || reader.remaining() != count) {
        return protocol_error(connection, "Tunnel response from {0} corrupt");
      }
      if (!log_bytes(connection, answer(connection)) || !log_commit(connection)) {
        return log_failure(connection);
      }
      // send_tunnel already moved current_hop to the hop just opened. A further hop gets its own
      // tunnel; after the last one the handshake starts with the encoding exchange.
      if (connection->current_hop->next_hop != nullptr) return send_tunnel(connection);
      return send_encoding(connection);
    }
    // These statuses carry nothing after the status. Any trailing byte makes the answer corrupt.
    case status_value(TunnelStatus::REFUSED):
    case status_value(TunnelStatus::CORRUPT):
      if (!reader.at_end()) return protocol_error(connection, "Tunnel response from {0} corrupt");
      bytes.u32(status);
      break;
    case status_value(TunnelStatus::FAILED): {
      uint32_t code = 0;
      std::span<const uint8_t> text;
      // A failure carries a code and then at least MIN_TUNNEL_FAILURE_TEXT bytes of text. All
      // remaining bytes are taken as that text.
      if (!reader.u32(&code) || reader.remaining() < MIN_TUNNEL_FAILURE_TEXT ||
          !reader.bytes(reader.remaining(), &text)) {
        return protocol_error(connection, "Tunnel response from {0} corrupt");
      }
      bytes.u32(status);
      bytes.u32(code);
      // The text ends at its first 0 byte, so that the record stays readable.
      const char* start = reinterpret_cast<const char*>(text.data());
      bytes.byte_string(std::string(start, strnlen(start, text.size())));
      break;
    }
    // Any other status value is a protocol error rather than a tunnel failure, so no failure
    // record is written.
    default:
      return protocol_error(connection, "Tunnel response from {0} corrupted");
  }
  // The record of a refused, corrupt or failed tunnel ends with the time. Once it is committed,
  // the path is given up.
  bytes.time(log_time_now());
  if (!connection_log_append(&connection->log, bytes) || !log_commit(connection)) {
    return log_failure(connection);
  }
  return tunnel_failed(connection);
}

Flow send_tunnel(Connection* connection) {
  // The current hop is advanced before sending, so on_tunnel_response judges further hops from the
  // hop this request opens. Callers send only when a next hop exists.
  MachinePath* next = connection->current_hop->next_hop;
  connection->current_hop = next;
  const uint32_t url_length = static_cast<uint32_t>(std::strlen(next->url));
  // A URL of 1024 bytes or more is refused with ENAMETOOLONG before anything is sent.
  if (url_length >= MAX_HOP_URL) {
    return connection_error(connection,
                            "The next hop URL of the machine path {0} is too long, error {1}",
                            ENAMETOOLONG);
  }
  uint8_t* p = request_payload(connection);
  p[0] = OP_TUNNEL;
  // The payload is the opcode, then the URL with its terminator. A 10-byte URL therefore gives 12
  // bytes.
  std::memcpy(p + 1, next->url, url_length + 1);
  static constexpr uint8_t PLACEHOLDER[8] = {};
  if (!log_request(connection, {p, url_length + 2}, PLACEHOLDER)) {
    return log_failure(connection);
  }
  return send_request(connection, nullptr, url_length + 2, on_tunnel_response);
}

// --- Greeting ---

Flow send_greeting_again(Connection* connection);

Flow on_greeting_response(Connection* connection) {
  std::string_view reason;
  switch (read_greeting_answer(answer(connection), &reason)) {
    case GreetingAnswer::REJECT:
      // The reason is copied with strndup, and the client takes ownership of the copy.
      client_take_message(connection->client, strndup(reason.data(), reason.size()));
      return machine_refused(connection);
    case GreetingAnswer::RECALCULATE:
      // Each RECALCULATE answer is met with a fresh greeting under a new connection key, until the
      // limit is passed.
      if (++connection->recalculate_count > MAX_RECALCULATE) {
        return connection_error(connection, "The machine {0} is too busy to accept connections",
                                0);
      }
      return send_greeting_again(connection);
    case GreetingAnswer::ACCEPT:
      // Accepting ends the starting state. Tunnels then start from the first hop, whose next_hop
      // tells whether the path needs any.
      connection->flags &= ~CONN_STARTING;
      connection->current_hop = connection->hops;
      if (connection->hops->next_hop != nullptr) return send_tunnel(connection);
      return send_encoding(connection);
    // UNEXPECTED, like any value not handled above, leaves the switch and ends with a protocol
    // error.
    case GreetingAnswer::UNEXPECTED:
      break;
  }
  return protocol_error(connection, "The machine {0} sent an unexpected response");
}

Flow send_greeting_again(Connection* connection) {
  // Each attempt draws a new connection key and restarts the sequence at 0. The greeting goes out
  // through send_frame with 0, not through send_request.
  connection->connection_key = random_u32();
  connection->sequence = 0;
  std::memcpy(request_payload(connection), GREETING.data(), GREETING_LENGTH);
  return send_frame(connection, 0, GREETING_LENGTH, on_greeting_response);
}

Flow send_greeting(Connection* connection) {
  // A greeting that starts a connection resets the count, so each connection gets its own
  // allowance of recalculations.
  connection->recalculate_count = 0;
  return send_greeting_again(connection);
}

// --- Connect check and stream errors ---

Flow on_connect_ready(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
  int value = 0;
  socklen_t size = sizeof value;
  int result;
  // SO_ERROR holds the result of the non-blocking connect. The query is repeated while it is
  // interrupted by a signal.
  while ((result = getsockopt(stream->fd, SOL_SOCKET, SO_ERROR, &value, &size)) != 0 &&
         errno == EINTR) {
  }
  if (result != 0) {
    return connection_error(connection,
                            "Cannot check the state of the connection for {0}, error {1}", errno);
  }
  // A nonzero value is the connect's own error code, which is reported as the failure.
  if (value != 0) return connection_error(connection, "Connection to {0} failed, error {1}", value);
  connection->flags |= CONN_SOCKET_OPEN;
  return send_greeting(connection);
}

Flow on_socket_error(Stream* stream, int error) {
  auto* connection = static_cast<Connection*>(stream->owner);
  // An error of 0 is reported as a timeout.
  if (error == 0) return connection_error(connection, "Connection to {0} timed out", 0);
  return connection_error(connection, "Connection to {0} failed, error {1}", error);
}

Flow on_poll_timer(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
  // Clearing both flags lets dispatch_connection send again. Both completion and expiry of the
  // timer take this path.
  connection->flags &= ~(CONN_BUSY | CONN_POLL_WAIT);
  return dispatch_connection(connection);
}

Flow on_poll_timer_expired(Stream* stream, int) { return on_poll_timer(stream); }

// --- Notices ---

// The first hop record of a connection that could not be prepared.
bool log_not_prepared(Connection* connection, uint32_t error, const char* text) {
  LogRecord hop;
  hop.kind = LOG_HOP;
  hop.name = connection_url(connection);
  hop.status = HOP_NOT_PREPARED;
  hop.error_code = error;
  hop.error_text = text;
  hop.time = log_time_now();
  return connection_log_write_first_hop(&connection->log, hop);
}

// Marks the connection failed, shows the reason, and logs a not-prepared hop when a log exists.
// Its waiting jobs are then moved away.
void preparation_failed(ClientState* client, Connection* connection, uint32_t type,
                        uint32_t error) {
  connection->flags &= ~CONN_STARTING;
  connection->flags |= CONN_FAILED;
  std::string text;
  if (const char* fixed = prepare_failure_text(type)) {
    text = fixed;
    // A missing address is logged with error 0, not with the code of the notice.
    if (type == PREPARE_NO_ADDRESS) error = 0;
  } else {
    char* owned = format_owned("Unknown failure {0} for {1}",
                               {uint32_arg(type), text_arg(connection_url(connection))});
    // The text is copied before the client takes the owned message. A failed format gives an empty
    // text.
    text = owned != nullptr ? owned : "";
    client_take_message(client, owned);
  }
  // The connection is linked into ssh_connections only when its output stream started.
  if (type == PREPARE_CONNECT && connection->ssh_output.get() >= 0 && terminal_type() == nullptr) {
    // Show what ssh said about why the tunnel never came up.
    if (ssh_output_stream_start(connection)) {
      connection->next = client->ssh_connections;
      client->ssh_connections = connection;
    }
  }
  if (connection->prompt_fd >= 0) prompt_end(connection->prompt_fd);
  // first_hop_logged is set only when the record was actually written.
  if (connection->log_created && log_not_prepared(connection, error, text.c_str())) {
    connection->first_hop_logged = true;
  }
  move_waiting_jobs(connection);
}

Flow set_up_streams(ClientState* client, Connection* connection) {
  EventLoop* loop = client->loop;
  Stream* socket_stream = &connection->socket_stream;
  *socket_stream = Stream{};
  // The descriptor moves from socket_fd into the stream, which owns it from here on.
  socket_stream->fd = connection->socket_fd.release();
  socket_stream->flags = STREAM_POLLABLE;
  socket_stream->owner = connection;
  socket_stream->on_error = on_socket_error;
  Stream* timer = &connection->poll_timer;
  *timer = Stream{};
  timer->flags = STREAM_NO_FD;
  timer->owner = connection;
  timer->on_complete = on_poll_timer;
  timer->on_error = on_poll_timer_expired;
  int error = 0;
  bool registered = stream_register(loop, socket_stream, &error) != Flow::FAILED;
  // Both streams must be registered. If the timer cannot be registered, the socket stream is
  // closed again.
  if (registered && stream_register(loop, timer, &error) == Flow::FAILED) {
    stream_close(socket_stream);
    registered = false;
  }
  if (!registered) {
    close_descriptor(socket_stream->fd);
    socket_stream->fd = -1;
    client_set_message(client, "Machine creation failed");
    connection->flags |= CONN_FAILED;
    // A marker that cannot be written was posted by the writer; the connection fails anyway.
    (void)connection_log_write_connection_marker(&connection->log, MARKER_CONNECTION_ERROR,
                                                 log_time_now(), static_cast<uint32_t>(error),
                                                 "Machine creation failed");
    post("Machine failed with connection error: {0}", {text_arg("Machine creation failed")});
    return end_connection_jobs(connection);
  }
  if (connection->ssh_output.get() >= 0 && terminal_type() == nullptr) {
    // Without it ssh's output goes unshown; the connection does not depend on it.
    (void)ssh_output_stream_start(connection);
  }
  if (!string_map_init(&connection->job_ids)) {
    // Never fails today; kept so that a map that allocates up front reports it.
    client_set_message(client, "Insufficient memory to prepare a connection");
  }
  // Job IDs on this connection start at 1.
  connection->job_ids_created = true;
  connection->next_job_id = 1;
  {
    // The connection list and the abort request are shared under the client's mutex. A connection
    // added after an abort request has its socket shut down at once.
    std::lock_guard<std::mutex> hold(client->mutex);
    connection->flags |= CONN_CONNECTED | CONN_PREPARED | CONN_BUSY;
    connection->next = client->connections;
    client->connections = connection;
    if (client->abort_requested.load()) shutdown(socket_stream->fd, SHUT_RDWR);
  }
  // A socket that is already open goes straight to the greeting. Otherwise the socket is awaited
  // within the request timeout, and on_connect_ready checks the result of the connect.
  if (connection->flags & CONN_SOCKET_OPEN) return send_greeting(connection);
  socket_stream->mode = MODE_AWAIT;
  socket_stream->timeout_sec = request_timeout_seconds();
  socket_stream->timeout_nsec = request_timeout_nanoseconds();
  socket_stream->on_complete = on_connect_ready;
  Flow flow = stream_start(socket_stream, &error);
  if (flow == Flow::FAILED) {
    return connection_error(connection, "Request for machine {0} failed, error {1}", error);
  }
  return flow;
}

Flow handle_notice(ClientState* client, const PreparationNotice& notice) {
  Connection* connection = notice.connection;
  // Any type other than PREPARE_OK fails the connection and ends its jobs.
  if (notice.type != PREPARE_OK) {
    preparation_failed(client, connection, notice.type, notice.error);
    return end_connection_jobs(connection);
  }
  if (connection->prompt_fd >= 0) prompt_end(connection->prompt_fd);
  LogRecord hop;
  hop.kind = LOG_HOP;
  hop.name = connection_url(connection);
  // An ssh hop also logs its command line. Its length counts the terminator.
  hop.status = connection->ssh_command_line != nullptr ? HOP_SSH : HOP_DIRECT;
  hop.address.assign(reinterpret_cast<const char*>(&connection->address),
                     connection->address_length);
  if (connection->ssh_command_line != nullptr) {
    hop.command_line = connection->ssh_command_line;
    hop.command_line_length = static_cast<uint32_t>(hop.command_line.size()) + 1;
  }
  // Without a first hop record the connection cannot be logged. The socket is then closed and the
  // jobs end without any streams being set up.
  if (connection_log_write_first_hop(&connection->log, hop)) {
    connection->first_hop_logged = true;
  } else {
    connection->socket_fd.reset();
    connection->flags &= ~CONN_STARTING;
    connection->flags |= CONN_FAILED;
    client->scheduler.flags |= SCHEDULER_JOB_FAILED;
    return end_connection_jobs(connection);
  }
  return set_up_streams(client, connection);
}

}  // namespace

void start_connection(ClientState* client, Connection* connection) {
  // The connection stays starting until a greeting is accepted or preparation fails. A header that
  // cannot be written only marks the scheduler as failed, and preparation is still requested.
  connection->flags |= CONN_STARTING;
  if (!connection_log_write_header(&connection->log, connection->path_id,
                                   connection_url(connection))) {
    client->scheduler.flags |= SCHEDULER_JOB_FAILED;
  }
  preparation_request(&client->preparation, connection);
}

Flow on_preparation_notice(Stream* stream) {
  auto* client = static_cast<ClientState*>(stream->owner);
  // The flags are cleared and the read is not restarted. This leaves the pipe idle instead of
  // reporting the end over and over.
  if (stream->flags & STREAM_ENDED) {
    // The write end is gone: the thread has stopped and nothing more will come.
    stream->flags &= ~(STREAM_ENDED | STREAM_HANGUP);
    return Flow::PENDING;
  }
  // The loop is taken from the stream, since later handlers register streams on it.
  client->loop = stream->loop;
  PreparationNotice notice;
  std::memcpy(&notice, stream->buffer, sizeof notice);
  // Queue the next read before handling this notice: handling may complete an operation, after
  // which no other may be started.
  stream->length = PREPARATION_NOTICE_SIZE;
  stream->mode = MODE_READ | MODE_DEFERRED;
  int error = 0;
  // A read that cannot be restarted closes the pipe and clears client->preparation_pipe. The
  // notice already read is still handled.
  if (stream_start(stream, &error) == Flow::FAILED) {
    stream_close(stream);
    client->preparation_pipe = nullptr;
    post("Preparation thread request error {0}", {int32_arg(error)});
  }
  return handle_notice(client, notice);
}

}  // namespace quorl
