// From a prepared socket to a connection that carries jobs: the preparation notice, the
// connect check, the greeting, tunnels hop by hop, and the four handshake exchanges.
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/client_driver.h"
#include "client/client_state.h"
#include "client/job_requests.h"
#include "client/ssh.h"
#include "display/prompt_relay.h"
#include "runtime/descriptor.h"
#include "runtime/random.h"
#include "runtime/terminal.h"
#include "script/machine.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr uint32_t GREETING_LENGTH = GREETING.size();
constexpr uint32_t MAX_RECALCULATE = 100;
/// A next-hop URL this long or longer cannot be sent whole.
constexpr uint32_t MAX_HOP_URL = 1024;

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t payload_length(const Connection* connection) {
  return connection->received - FRAME_HEADER_SIZE;
}
const uint8_t* payload(const Connection* connection) {
  return connection->buffer + FRAME_HEADER_SIZE;
}

const char* const NOTICE_TEXTS[] = {
    nullptr,
    "Insufficient memory to prepare a connection",
    "Cannot resolve the host name",
    "No suitable address reported for host name",
    "Cannot create a socket",
    "Cannot connect",
    "Cannot create ssh command line",
    "Cannot create an ssh error pipe",
    "Cannot create an ssh output pipe",
    "Cannot get the flags for the ssh error pipe",
    "Cannot set the flags for the ssh error pipe",
    "Cannot open the master ssh terminal",
    "Cannot grant the master ssh terminal",
    "Cannot unlock the master ssh terminal",
    "Cannot open the slave ssh terminal",
    "Cannot setup the master ssh terminal",
    "Cannot fork ssh",
    "Cannot start ssh command line",
    "Cannot connect directly to an agent; a connection must be made through a server",
};
constexpr uint32_t NOTICE_TYPES = sizeof NOTICE_TEXTS / sizeof NOTICE_TEXTS[0];

Flow send_encoding(Connection* connection);
Flow send_tunnel(Connection* connection);

// --- Handshake ---

Flow on_version_response(Connection* connection) {
  if (connection->received != 18) {
    return protocol_error(connection, "Version response from {0} corrupt");
  }
  const uint8_t* p = payload(connection);
  connection->peer_major = read_u16(p);
  connection->peer_minor = read_u16(p + 2);
  connection->peer_build = read_u16(p + 4);
  connection->peer_patch = read_u32(p + 6);
  if (!log_bytes(connection, {p, 10}) || !log_commit(connection)) return log_failure(connection);
  connection->flags |= CONN_HANDSHAKE_DONE;
  for (ConnectionJob* job = connection->lists[PHASE_STARTING].head; job != nullptr;
       job = job->next) {
    if (job->job_id != NO_ID) continue;
    bool failed = false;
    if (!assign_job_id(connection, job, &failed)) {
      if (failed) return Flow::PENDING;
      break;
    }
  }
  return dispatch_connection(connection);
}

Flow send_version(Connection* connection) {
  uint8_t* p = request_payload(connection);
  p[0] = OP_VERSION;
  static constexpr uint8_t PLACEHOLDER[10] = {};
  if (!log_request(connection, {p, 1}, PLACEHOLDER)) return log_failure(connection);
  return send_request(connection, nullptr, 1, on_version_response);
}

const MachinePath* last_hop(const Connection* connection) {
  const MachinePath* hop = connection->hops;
  while (hop != nullptr && hop->next_hop != nullptr) hop = hop->next_hop;
  return hop;
}

Flow on_capabilities_response(Connection* connection) {
  const uint32_t length = connection->received;
  if (length == 9 || length == 10) {
    return protocol_error(connection, "Capabilities response from {0} too short");
  }
  const uint8_t* p = payload(connection);
  if (p[0] != 0) return protocol_error(connection, "Capabilities response from {0} incorrect type");
  if (length > 11) return protocol_error(connection, "Capabilities response from {0} too long");
  const MachinePath* hop = last_hop(connection);
  if (length == 11 && !(p[2] & 0x01) && hop != nullptr && hop->kind == HOP_SECURE_SERVER) {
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
  if (connection->received > 16) {
    return protocol_error(connection, "Separators response from {0} too long");
  }
  const uint8_t* p = payload(connection);
  const uint32_t length = payload_length(connection);
  const bool wide = (connection->flags & CONN_WIDE) != 0;
  uint32_t count = 0;
  if (length != 0) {
    const bool terminated = wide ? (length % 2 == 0 && p[length - 1] == 0 && p[length - 2] == 0)
                                 : p[length - 1] == 0;
    if (!terminated) return protocol_error(connection, "Corrupt separators response from {0}");
    for (uint32_t i = 0; i < length; i += wide ? 2 : 1) {
      if (p[i] == 0 && (!wide || p[i + 1] == 0)) ++count;
    }
  }
  std::memset(connection->separators, 0, sizeof connection->separators);
  std::memcpy(connection->separators, p, length);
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
  if (connection->received > 135) {
    return protocol_error(connection, "Encoding response from {0} too long");
  }
  const uint8_t* p = payload(connection);
  const uint32_t length = payload_length(connection);
  // Exactly five non-empty texts, each ended by 0, and nothing after the fifth.
  uint32_t texts = 0;
  uint32_t start = 0;
  bool valid = length >= 1;
  for (uint32_t i = 0; valid && i < length; ++i) {
    if (p[i] != 0) continue;
    if (i == start || texts == 5) valid = false;
    ++texts;
    start = i + 1;
  }
  if (!valid || texts != 5 || start != length) {
    return protocol_error(connection, "Corrupt encoding response from {0}");
  }
  std::memset(connection->encoding, 0, sizeof connection->encoding);
  std::memcpy(connection->encoding, p, length);
  const char* text = connection->encoding;
  for (const char*& slot : connection->encoding_texts) {
    slot = text;
    text += std::strlen(text) + 1;
  }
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
  connection->flags |= CONN_FAILED;
  connection->client->scheduler.flags |= SCHEDULER_JOB_FAILED;
  Flow flow = end_connection_jobs(connection);
  if (flow == Flow::COMPLETED) return flow;
  return close_connection(connection);
}

Flow on_tunnel_response(Connection* connection) {
  const uint32_t length = connection->received;
  if (length < 12) return protocol_error(connection, "Tunnel response from {0} corrupt");
  const uint8_t* p = payload(connection);
  const uint32_t status = read_u32(p);
  LogBytes bytes(text_encoding(connection->log.wide));
  switch (status) {
    case 0: {
      // The address must fit a hop record, or the log would be unreadable.
      const uint32_t count = length >= 16 ? read_u32(p + 4) : 0;
      if (length < 16 || count > 128 || length != 16 + count) {
        return protocol_error(connection, "Tunnel response from {0} corrupt");
      }
      if (!log_bytes(connection, {p, 8 + count}) || !log_commit(connection)) {
        return log_failure(connection);
      }
      if (connection->current_hop->next_hop != nullptr) return send_tunnel(connection);
      return send_encoding(connection);
    }
    case 1:
    case 3:
      if (length != 12) return protocol_error(connection, "Tunnel response from {0} corrupt");
      bytes.u32(status);
      break;
    case 4: {
      if (length < 20) return protocol_error(connection, "Tunnel response from {0} corrupt");
      bytes.u32(status);
      bytes.u32(read_u32(p + 4));
      // The text ends at its first 0 byte, so that the record stays readable.
      const char* text = reinterpret_cast<const char*>(p + 8);
      bytes.byte_string(std::string(text, strnlen(text, length - 16)));
      break;
    }
    default:
      return protocol_error(connection, "Tunnel response from {0} corrupted");
  }
  bytes.time(log_time_now());
  if (!connection_log_append(&connection->log, bytes) || !log_commit(connection)) {
    return log_failure(connection);
  }
  return tunnel_failed(connection);
}

Flow send_tunnel(Connection* connection) {
  MachinePath* next = connection->current_hop->next_hop;
  connection->current_hop = next;
  const uint32_t url_length = static_cast<uint32_t>(std::strlen(next->url));
  if (url_length >= MAX_HOP_URL) {
    return connection_error(connection,
                            "The next hop URL of the machine path {0} is too long, error {1}",
                            ENAMETOOLONG);
  }
  uint8_t* p = request_payload(connection);
  p[0] = OP_TUNNEL;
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
  const uint8_t* p = payload(connection);
  const uint32_t length = payload_length(connection);
  if (length >= 7 && std::memcmp(p, "reject\n", 7) == 0) {
    const char* reason = reinterpret_cast<const char*>(p + 7);
    client_take_message(connection->client, strndup(reason, length - 7));
    return machine_refused(connection);
  }
  if (connection->received == 19 && std::memcmp(p, "recalculate", 11) == 0) {
    if (++connection->recalculate_count > MAX_RECALCULATE) {
      return connection_error(connection, "The machine {0} is too busy to accept connections", 0);
    }
    return send_greeting_again(connection);
  }
  if (connection->received == 14 && std::memcmp(p, "accept", 6) == 0) {
    connection->flags &= ~CONN_STARTING;
    connection->current_hop = connection->hops;
    if (connection->hops->next_hop != nullptr) return send_tunnel(connection);
    return send_encoding(connection);
  }
  return protocol_error(connection, "The machine {0} sent an unexpected response");
}

Flow send_greeting_again(Connection* connection) {
  connection->connection_key = random_u32();
  connection->sequence = 0;
  std::memcpy(request_payload(connection), GREETING.data(), GREETING_LENGTH);
  return send_frame(connection, 0, GREETING_LENGTH, on_greeting_response);
}

Flow send_greeting(Connection* connection) {
  connection->recalculate_count = 0;
  return send_greeting_again(connection);
}

// --- Connect check and stream errors ---

Flow on_connect_ready(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
  int value = 0;
  socklen_t size = sizeof value;
  int result;
  while ((result = getsockopt(stream->fd, SOL_SOCKET, SO_ERROR, &value, &size)) != 0 &&
         errno == EINTR) {
  }
  if (result != 0) {
    return connection_error(connection,
                            "Cannot check the state of the connection for {0}, error {1}", errno);
  }
  if (value != 0) return connection_error(connection, "Connection to {0} failed, error {1}", value);
  connection->flags |= CONN_SOCKET_OPEN;
  return send_greeting(connection);
}

Flow on_socket_error(Stream* stream, int error) {
  auto* connection = static_cast<Connection*>(stream->owner);
  if (error == 0) return connection_error(connection, "Connection to {0} timed out", 0);
  return connection_error(connection, "Connection to {0} failed, error {1}", error);
}

Flow on_poll_timer(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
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

void preparation_failed(ClientState* client, Connection* connection, uint32_t type,
                        uint32_t error) {
  connection->flags &= ~CONN_STARTING;
  connection->flags |= CONN_FAILED;
  std::string text;
  if (type < NOTICE_TYPES && NOTICE_TEXTS[type] != nullptr) {
    text = NOTICE_TEXTS[type];
    if (type == PREPARE_NO_ADDRESS) error = 0;
  } else {
    char* owned = format_owned("Unknown failure {0} for {1}",
                               {uint32_arg(type), text_arg(connection_url(connection))});
    text = owned != nullptr ? owned : "";
    client_take_message(client, owned);
  }
  if (type == PREPARE_CONNECT && connection->ssh_output_fd >= 0 && terminal_type() == nullptr) {
    // Show what ssh said about why the tunnel never came up.
    if (ssh_output_stream_start(connection)) {
      connection->next = client->ssh_connections;
      client->ssh_connections = connection;
    }
  }
  if (connection->prompt_fd >= 0) prompt_end(connection->prompt_fd);
  if (connection->log_created && log_not_prepared(connection, error, text.c_str())) {
    connection->first_hop_logged = true;
  }
  move_waiting_jobs(connection);
}

Flow set_up_streams(ClientState* client, Connection* connection) {
  EventLoop* loop = client->loop;
  Stream* socket_stream = &connection->socket_stream;
  *socket_stream = Stream{};
  socket_stream->fd = connection->socket_fd;
  connection->socket_fd = -1;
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
  if (registered && stream_register(loop, timer, &error) == Flow::FAILED) {
    stream_close(socket_stream);
    registered = false;
  }
  if (!registered) {
    close_descriptor(socket_stream->fd);
    socket_stream->fd = -1;
    client_set_message(client, "Machine creation failed");
    connection->flags |= CONN_FAILED;
    (void)connection_log_write_connection_marker(&connection->log, MARKER_CONNECTION_ERROR,
                                                 log_time_now(), static_cast<uint32_t>(error),
                                                 "Machine creation failed");
    post("Machine failed with connection error: {0}", {text_arg("Machine creation failed")});
    return end_connection_jobs(connection);
  }
  if (connection->ssh_output_fd >= 0 && terminal_type() == nullptr) {
    (void)ssh_output_stream_start(connection);
  }
  if (!string_map_init(&connection->job_ids)) {
    // Never fails today; kept so that a map that allocates up front reports it.
    client_set_message(client, "Insufficient memory to prepare a connection");
  }
  connection->job_ids_created = true;
  connection->next_job_id = 1;
  pthread_mutex_lock(&client->mutex);
  connection->flags |= CONN_CONNECTED | CONN_PREPARED | CONN_BUSY;
  connection->next = client->connections;
  client->connections = connection;
  if (client->abort_requested.load()) shutdown(socket_stream->fd, SHUT_RDWR);
  pthread_mutex_unlock(&client->mutex);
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
  if (notice.type != PREPARE_OK) {
    preparation_failed(client, connection, notice.type, notice.error);
    return end_connection_jobs(connection);
  }
  if (connection->prompt_fd >= 0) prompt_end(connection->prompt_fd);
  LogRecord hop;
  hop.kind = LOG_HOP;
  hop.name = connection_url(connection);
  hop.status = connection->ssh_command_line != nullptr ? HOP_SSH : HOP_DIRECT;
  hop.address.assign(reinterpret_cast<const char*>(&connection->address),
                     connection->address_length);
  if (connection->ssh_command_line != nullptr) {
    hop.command_line = connection->ssh_command_line;
    hop.command_line_length = static_cast<uint32_t>(hop.command_line.size()) + 1;
  }
  if (connection_log_write_first_hop(&connection->log, hop)) {
    connection->first_hop_logged = true;
  } else {
    close_descriptor(connection->socket_fd);
    connection->socket_fd = -1;
    connection->flags &= ~CONN_STARTING;
    connection->flags |= CONN_FAILED;
    client->scheduler.flags |= SCHEDULER_JOB_FAILED;
    return end_connection_jobs(connection);
  }
  return set_up_streams(client, connection);
}

}  // namespace

void start_connection(ClientState* client, Connection* connection) {
  connection->flags |= CONN_STARTING;
  if (!connection_log_write_header(&connection->log, connection->path_id,
                                   connection_url(connection))) {
    client->scheduler.flags |= SCHEDULER_JOB_FAILED;
  }
  preparation_request(&client->preparation, connection);
}

Flow on_preparation_notice(Stream* stream) {
  auto* client = static_cast<ClientState*>(stream->owner);
  if (stream->flags & STREAM_ENDED) {
    // The write end is gone: the thread has stopped and nothing more will come.
    stream->flags &= ~(STREAM_ENDED | STREAM_HANGUP);
    return Flow::PENDING;
  }
  client->loop = stream->loop;
  PreparationNotice notice;
  std::memcpy(&notice, stream->buffer, sizeof notice);
  // Queue the next read before handling this notice: handling may complete an operation, after
  // which no other may be started.
  stream->length = PREPARATION_NOTICE_SIZE;
  stream->mode = MODE_READ | MODE_DEFERRED;
  int error = 0;
  if (stream_start(stream, &error) == Flow::FAILED) {
    stream_close(stream);
    client->preparation_pipe = nullptr;
    post("Preparation thread request error {0}", {int32_arg(error)});
  }
  return handle_notice(client, notice);
}

}  // namespace quorl
