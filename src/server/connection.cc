/*
 * Serves one peer socket of quorld from accept to close. connection_open duplicates the descriptor
 * into a read stream and a write queue, links the connection at the head of the server's list and
 * arms a greeting deadline. on_read collects bytes in a buffer and handle_frames cuts them into
 * frames: the first must be the greeting, which answer_greeting admits or answers with
 * "recalculate" when the counted places are full, and later frames go to handle_request by opcode.
 * One timer stream per connection serves the greeting deadline, a held greeting, a tunnel that is
 * opening and held polls with their keep-alives, chosen by state when it fires. connection_drop is
 * the single teardown: it unlinks, ends jobs, closes every stream and gives back the counted and
 * waiting places.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/byte_writer.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/opcodes.h"
#include "protocol/poll_items.h"
#include "protocol/statuses.h"
#include "runtime/version.h"
#include "server/job_request.h"
#include "server/server.h"

namespace quorl {

namespace {

/// How long a greeting over the connection limit waits for a place before "recalculate".
constexpr int64_t GREETING_HOLD_NS = 100'000'000;
constexpr size_t READ_BUFFER_SIZE = 2 * 65536;
/// What a peer gets to read into until it has greeted: a greeting and a little more.
constexpr size_t GREETING_BUFFER_SIZE = 64;

// Every family other than AF_INET is read with the IPv6 layout; the result is "host:port" for IPv4
// and "[host]:port" for IPv6.
std::string peer_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

Flow on_read(Stream* stream);
Flow on_read_error(Stream* stream, int error);
Flow on_timer(Stream* stream);
Flow on_timer_error(Stream* stream, int error);

}  // namespace

std::string connection_name(const ServerConnection* c) {
  return "connection " + std::to_string(c->number) + " from " + c->peer_text;
}

// Closes the timer only if it is registered, so calling this on an idle timer is harmless;
// timer_armed is cleared either way.
void connection_disarm_timer(ServerConnection* c) {
  if (c->timer.flags & STREAM_REGISTERED) stream_close(&c->timer);
  c->timer_armed = false;
}

// Disarming first keeps one timer from being registered twice. The delay is clamped to at least 1
// ns and split for the loop, so 1,500,000,000 ns becomes 1 s and 500,000,000 ns. A failed
// registration drops the connection, so callers must check dead afterwards, as connection_open
// does.
void connection_arm_timer(ServerConnection* c, int64_t delay_ns) {
  connection_disarm_timer(c);
  if (delay_ns < 1) delay_ns = 1;
  c->timer.flags = STREAM_NO_FD;
  c->timer.fd = -1;
  c->timer.owner = c;
  c->timer.on_complete = on_timer;
  c->timer.on_error = on_timer_error;
  c->timer.timeout_sec = int32_t(delay_ns / 1'000'000'000);
  c->timer.timeout_nsec = int32_t(delay_ns % 1'000'000'000);
  c->timer.mode = MODE_READ;
  int error = 0;
  if (stream_register(c->server->loop, &c->timer, &error) == Flow::FAILED) {
    server_log(std::string("cannot arm a timer: ") + std::strerror(error));
    connection_drop(c, "");
    return;
  }
  c->timer_armed = true;
}

namespace {

void disarm_timer(ServerConnection* c) { connection_disarm_timer(c); }
void arm_timer(ServerConnection* c, int64_t delay_ns) { connection_arm_timer(c, delay_ns); }

void start_read(ServerConnection* c);
void flush_queue(SendQueue* queue, ServerConnection* c);

// Starts no read while one is in flight, on a dead or closing connection, when the buffer is full,
// or while this connection's or its agent's send backlog is above SEND_BACKLOG_LIMIT;
// send_queue_on_written calls this again after each write, which lifts that back-pressure. The
// buffer grows from 64 bytes to 131072 only after the greeting states.
void start_read(ServerConnection* c) {
  if (c->reading || c->dead || c->state == ConnectionState::CLOSING) return;
  // A peer gets the whole buffer once it is a client.
  if (c->state != ConnectionState::AWAITING_GREETING &&
      c->state != ConnectionState::GREETING_HELD && c->buffer.size() < READ_BUFFER_SIZE)
    c->buffer.resize(READ_BUFFER_SIZE);
  // A full buffer is never read into further; handle_frames must consume frames first to make
  // room.
  if (c->have >= c->buffer.size()) return;
  if (c->out.backlog() > SEND_BACKLOG_LIMIT) return;
  if (c->agent && c->agent->out.backlog() > SEND_BACKLOG_LIMIT) return;
  // Reads append after the bytes already held; on_read adds stream->done, however much arrived.
  c->in.buffer = c->buffer.data() + c->have;
  c->in.length = uint32_t(c->buffer.size() - c->have);
  c->in.mode = MODE_READ | MODE_PARTIAL;
  c->reading = true;
  start_deferred(&c->in, c);
}

void respond_text(ServerConnection* c, std::string_view text) {
  send_response(c, std::string(text));
}

// When the counted places are full, the peer goes back to AWAITING_GREETING with a fresh greeting
// deadline, so it must greet again in time. Otherwise it takes a counted place, becomes READY and
// leaves the waiting set, which may let the listener accept again.
void answer_greeting(ServerConnection* c) {
  Server* server = c->server;
  if (server->counted_connections >= server->options.max_connections) {
    respond_text(c, GREETING_RECALCULATE);
    c->state = ConnectionState::AWAITING_GREETING;
    arm_timer(c, c->server->greeting_limit_ns);
    if (server->options.verbose) server_log(connection_name(c) + ": busy, answered recalculate");
    return;
  }
  c->counted = true;
  ++server->counted_connections;
  c->state = ConnectionState::READY;
  c->active_ns = now_ns();
  connection_left_waiting(c);
  respond_text(c, GREETING_ACCEPT);
}

// The greeting size was already checked in handle_frames from the header; here the text must match
// exactly. Key and sequence are kept so every reply carries them. A peer refused at open time
// learns it only now, after greeting, and the connection closes once the rejection is sent.
void handle_greeting(ServerConnection* c, uint32_t key, uint16_t sequence,
                     std::span<const uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (text != GREETING) {
    connection_protocol_fault(
        c, "expected a greeting, got a frame of " + std::to_string(payload.size() + 8) + " bytes");
    return;
  }
  c->key = key;
  c->sequence = sequence;
  c->greeted = true;
  disarm_timer(c);
  if (!c->allowed) {
    server_log(connection_name(c) + ": " + c->refusal.log_line);
    respond_text(c, std::string(GREETING_REJECT) + c->refusal.reason);
    connection_close_after_flush(c);
    return;
  }
  // A held greeting is answered by on_timer_error, which runs answer_greeting again and may still
  // answer "recalculate".
  if (c->server->counted_connections >= c->server->options.max_connections) {
    // A place may free within a moment; answering at once would only make the client greet again.
    c->state = ConnectionState::GREETING_HELD;
    arm_timer(c, GREETING_HOLD_NS);
    return;
  }
  answer_greeting(c);
}

// An empty field becomes "unknown" and longer ones are cut to 24 characters.
std::string limited(const char* text) {
  std::string value = text[0] != '\0' ? text : "unknown";
  if (value.size() > 24) value.resize(24);
  return value;
}

// Opcodes outside the four handshake ones send nothing; handle_request only passes these four.
void handle_handshake(ServerConnection* c, uint8_t opcode) {
  Server* server = c->server;
  const TextEncoding encoding = text_encoding(server->options.wide);
  switch (opcode) {
    case OP_ENCODING: {
      utsname names{};
      uname(&names);
      send_response(c, encoding_answer(
                           {std::string(encoding == TextEncoding::UTF16LE ? "UTF-16LE" : "UTF-8"),
                            limited(names.sysname), limited(names.release), limited(names.machine),
                            std::string("quorld ") + RELEASE_VERSION_TEXT}));
      return;
    }
    case OP_SEPARATORS: {
      // A wide machine takes backslashes as well.
      static constexpr std::string_view WIDE_SEPARATORS[] = {"\\", "/"};
      static constexpr std::string_view SEPARATORS[] = {"/"};
      send_response(c, encoding == TextEncoding::UTF16LE
                           ? separators_answer(WIDE_SEPARATORS, encoding)
                           : separators_answer(SEPARATORS, encoding));
      return;
    }
    case OP_CAPABILITIES:
      send_response(c, capabilities_answer(server->secure_only ? CAPABILITY_SECURE_ONLY : 0));
      return;
    case OP_VERSION:
      // The release's third number has always gone out as the build; the patch field stays 0.
      send_response(c, version_answer({RELEASE_VERSION.major, RELEASE_VERSION.minor,
                                       RELEASE_VERSION.patch, 0}));
      return;
  }
}

// Values of CAPACITY_SCALE or more go as POLL_LOAD_REPORT_2 with the value divided by
// CAPACITY_SCALE; smaller ones go as one POLL_LOAD_REPORT byte.
void append_load(std::string* items, uint32_t value) {
  if (value >= CAPACITY_SCALE) {
    items->push_back(char(POLL_LOAD_REPORT_2));
    items->push_back(char(value / CAPACITY_SCALE));
  } else {
    items->push_back(char(POLL_LOAD_REPORT));
    items->push_back(char(value));
  }
}

// Builds and sends the answer to the outstanding poll. `expired`: the hold ran out.
void answer_poll(ServerConnection* c, bool expired) {
  c->poll_held = false;
  disarm_timer(c);
  // The items must fit one frame's payload.
  std::string items = poll_items(c, MAX_PAYLOAD_SIZE - 8, nullptr);
  uint32_t capacity = free_capacity(c->server);
  if (c->start_deferred) {
    if (items.empty() && expired && capacity < c->deferred_need) {
      // Still too loaded. A load report alone would make the client back off for up to ten
      // seconds; split into its high and low parts it counts as news, and the next poll is
      // held again, so the start follows as soon as the capacity is there.
      items.push_back(char(POLL_LOAD_REPORT_2));
      items.push_back(0);
      items.push_back(char(POLL_LOAD_REPORT));
      items.push_back(char(capacity));
    } else {
      append_load(&items, capacity);
    }
  } else if (items.empty()) {
    if (expired) {
      append_load(&items, capacity);
    } else {
      items.push_back(char(POLL_IDLE));
    }
  }
  send_response(c, items);
  process_resume_pipes(c);
}

// Answers at once when a deferred start can now proceed, holding is off (hold_ms 0), there is
// nothing worth waiting for, news is urgent or output is buffered. Otherwise the poll is held
// until hold_ms has passed, with the timer at the shorter of the hold and the keep-alive period:
// hold_ms 30000 and keepalive_ms 10000 fire at 10 s, and on_timer_error sends a keep-alive and
// re-arms for min(left, 10 s). connection_poll_news, capacity_changed or the next request may
// answer it earlier.
void handle_poll(ServerConnection* c) {
  Server* server = c->server;
  bool deferred_ready = c->start_deferred && free_capacity(server) >= c->deferred_need;
  bool holdable = server->options.hold_ms > 0 && (c->start_deferred || connection_has_processes(c));
  if (deferred_ready || !holdable || connection_has_urgent_news(c) || c->output_buffered > 0) {
    answer_poll(c, false);
    return;
  }
  c->poll_held = true;
  c->hold_deadline_ns = now_ns() + int64_t(server->options.hold_ms) * 1'000'000;
  int64_t keepalive_ns = int64_t(server->keepalive_ms) * 1'000'000;
  arm_timer(c, std::min<int64_t>(int64_t(server->options.hold_ms) * 1'000'000, keepalive_ns));
}

void handle_request(ServerConnection* c, uint16_t sequence, std::span<const uint8_t> payload) {
  // The held poll is answered before the sequence changes, so its reply still carries the poll's
  // sequence.
  if (c->poll_held) answer_poll(c, false);
  c->sequence = sequence;
  // payload is never empty here, since handle_frames skips header-only frames.
  uint8_t opcode = payload[0];
  std::span<const uint8_t> body = payload.subspan(1);
  switch (opcode) {
    case OP_ENCODING:
    case OP_SEPARATORS:
    case OP_CAPABILITIES:
    case OP_VERSION:
      handle_handshake(c, opcode);
      return;
    case OP_TUNNEL:
      tunnel_request(c, body);
      return;
    case OP_POLL:
      handle_poll(c);
      return;
    // The CLOSING status is queued before close_after_flush, so the client receives it before the
    // socket closes.
    case OP_CLOSE: {
      std::string status;
      ByteWriter(&status).u32(status_value(CloseStatus::CLOSING));
      send_response(c, status);
      if (c->server->options.verbose) server_log(connection_name(c) + ": closed by the client");
      connection_close_after_flush(c);
      return;
    }
    case OP_START_JOB:
    case OP_PREFIX_ENVIRONMENT:
    case OP_SUFFIX_ENVIRONMENT:
    case OP_REPLACE_ENVIRONMENT:
    case OP_END_JOB:
    case OP_STEP_START:
    case OP_SET_DEVELOPMENT_ENVIRONMENT:
    case OP_ADD_OUTPUT:
    case OP_RESET_OUTPUT:
    case OP_OUTPUT_TRANSFER:
    case OP_INPUT_TRANSFER:
    case OP_EXECUTE:
      job_request(c, opcode, body);
      return;
    default:
      connection_protocol_fault(c, "unknown opcode " + std::to_string(opcode));
  }
}

// Handles the whole frames at the start of the buffer.
void handle_frames(ServerConnection* c) {
  size_t used = 0;
  // Frames are parsed in place and only the consumed prefix is removed at the end. The loop stops
  // in any state other than AWAITING_GREETING or READY (a held greeting, a relay, an opening
  // tunnel, closing), leaving the rest buffered for later.
  while (!c->dead && c->have - used >= FRAME_HEADER_SIZE) {
    if (c->state != ConnectionState::AWAITING_GREETING && c->state != ConnectionState::READY) break;
    const auto [key, sequence, length] = read_frame_header(
        std::span<const uint8_t, FRAME_HEADER_SIZE>(c->buffer.data() + used, FRAME_HEADER_SIZE));
    if (length < FRAME_HEADER_SIZE) {
      connection_protocol_fault(
          c, "frame length " + std::to_string(length) + " is shorter than its header");
      return;
    }
    // This check comes before waiting for the whole frame, so a wrong-sized first frame is refused
    // from its header alone within the 64-byte greeting buffer.
    if (c->state == ConnectionState::AWAITING_GREETING &&
        length != FRAME_HEADER_SIZE + GREETING.size()) {
      connection_protocol_fault(
          c, "expected a greeting, got a frame of " + std::to_string(length) + " bytes");
      return;
    }
    if (c->have - used < length) break;
    std::span<const uint8_t> payload(c->buffer.data() + used + FRAME_HEADER_SIZE,
                                     length - FRAME_HEADER_SIZE);
    used += length;
    if (c->state == ConnectionState::AWAITING_GREETING) {
      handle_greeting(c, key, sequence, payload);
      // The greeting may have changed the state, which the check at the top of the loop sees
      // before the next frame.
      continue;
    }
    if (key != c->key) {
      connection_protocol_fault(c, "frame with key " + std::to_string(key) +
                                       " on a connection keyed " + std::to_string(c->key));
      return;
    }
    // A header alone is the echo of a keep-alive.
    if (payload.empty()) continue;
    handle_request(c, sequence, payload);
  }
  // A dropped connection's buffer is left as it is.
  if (c->dead) return;
  std::memmove(c->buffer.data(), c->buffer.data() + used, c->have - used);
  c->have -= used;
}

// In RELAY state every byte goes to the tunnel and the buffer is emptied. Otherwise frames are
// handled before the end of stream is acted on, so frames that arrived complete with the close are
// still served.
Flow on_read(Stream* stream) {
  auto* c = static_cast<ServerConnection*>(stream->owner);
  c->reading = false;
  bool ended = (stream->flags & STREAM_ENDED) != 0;
  // The end flag is cleared so a later read on this stream does not see it again.
  stream->flags &= ~STREAM_ENDED;
  c->have += stream->done;
  if (stream->done > 0) c->active_ns = now_ns();
  if (c->state == ConnectionState::RELAY) {
    tunnel_client_bytes(c, c->buffer.data(), c->have);
    c->have = 0;
  } else {
    handle_frames(c);
  }
  if (c->dead) return Flow::PENDING;
  if (ended) {
    // Leftover bytes at the end mean a partial frame.
    if (c->have > 0 && c->state != ConnectionState::RELAY) {
      server_log(connection_name(c) + ": the peer closed in the middle of a frame");
    }
    connection_drop(c, c->server->options.verbose ? "closed by the peer" : "");
    return Flow::PENDING;
  }
  start_read(c);
  return Flow::PENDING;
}

Flow on_read_error(Stream* stream, int error) {
  auto* c = static_cast<ServerConnection*>(stream->owner);
  c->reading = false;
  connection_drop(
      c, c->server->options.verbose ? std::string("read failed: ") + std::strerror(error) : "");
  return Flow::PENDING;
}

// Swapping moves pending into writing, so the memory under the write in flight stays put while new
// bytes append to the fresh pending.
void flush_queue(SendQueue* queue, ServerConnection* c) {
  queue->writing.swap(queue->pending);
  queue->pending.clear();
  queue->stream.buffer = reinterpret_cast<uint8_t*>(queue->writing.data());
  queue->stream.length = uint32_t(queue->writing.size());
  queue->stream.mode = MODE_WRITE;
  start_deferred(&queue->stream, c);
}

}  // namespace

Flow send_queue_on_written(Stream* stream) {
  auto* c = static_cast<ServerConnection*>(stream->owner);
  // The completed stream is either this connection's own queue or its agent's, told apart by
  // address.
  SendQueue* queue = stream == &c->out.stream ? &c->out : &c->agent->out;
  queue->writing.clear();
  if (stream->flags & STREAM_ENDED) {
    connection_drop(c, c->server->options.verbose ? "the peer went away" : "");
    return Flow::PENDING;
  }
  if (!queue->pending.empty()) {
    flush_queue(queue, c);
  } else if (queue == &c->out && c->state == ConnectionState::CLOSING) {
    connection_drop(c, "");
    return Flow::PENDING;
  }
  // A finished write may have brought the backlog under the limit, so reading and the tunnel are
  // resumed.
  start_read(c);
  if (c->agent) tunnel_resume(c);
  return Flow::PENDING;
}

Flow send_queue_on_error(Stream* stream, int error) {
  auto* c = static_cast<ServerConnection*>(stream->owner);
  connection_drop(
      c, c->server->options.verbose ? std::string("write failed: ") + std::strerror(error) : "");
  return Flow::PENDING;
}

namespace {

// Firing and failing take the same path; the error number is ignored.
Flow on_timer(Stream* stream) { return on_timer_error(stream, 0); }

Flow on_timer_error(Stream* stream, int) {
  auto* c = static_cast<ServerConnection*>(stream->owner);
  disarm_timer(c);
  // States are checked in turn: a held greeting is answered and reading restarts, since
  // handle_frames stopped in that state; an opening tunnel times out; a peer still awaiting its
  // greeting has missed its deadline.
  if (c->state == ConnectionState::GREETING_HELD) {
    answer_greeting(c);
    start_read(c);
    return Flow::PENDING;
  }
  if (c->state == ConnectionState::TUNNEL_OPENING) {
    tunnel_timeout(c);
    return Flow::PENDING;
  }
  if (c->state == ConnectionState::AWAITING_GREETING) {
    connection_protocol_fault(c, "no greeting in time");
    return Flow::PENDING;
  }
  if (!c->poll_held) return Flow::PENDING;
  int64_t left = c->hold_deadline_ns - now_ns();
  if (left <= 0) {
    answer_poll(c, true);
    return Flow::PENDING;
  }
  // A long hold keeps the client's time limit from passing with keep-alives.
  std::string keepalive;
  // A header with an empty payload, the same shape handle_frames skips as an echo.
  append_frame_header(&keepalive, c->key, c->sequence, 0);
  send_raw(c, keepalive);
  arm_timer(c, std::min<int64_t>(left, int64_t(c->server->keepalive_ms) * 1'000'000));
  return Flow::PENDING;
}

// send_queue_push reads mode 0 with an empty writing buffer as no write in flight.
void setup_queue(SendQueue* queue, int fd, ServerConnection* c) {
  queue->stream.fd = fd;
  queue->stream.flags = STREAM_POLLABLE;
  queue->stream.owner = c;
  queue->stream.on_complete = send_queue_on_written;
  queue->stream.on_error = send_queue_on_error;
  queue->stream.mode = 0;
}

}  // namespace

void connection_open(Server* server, int fd, const sockaddr_storage& peer) {
  // The duplicate gives the write queue its own descriptor, so the read and write streams can each
  // close theirs.
  int write_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    server_log(std::string("cannot take a connection: ") + std::strerror(errno));
    close_descriptor(fd);
    return;
  }
  auto* c = new ServerConnection;
  c->server = server;
  c->number = ++server->connection_counter;
  c->peer = peer;
  c->peer_text = peer_text(peer);
  // The owner of the peer's socket is asked at once: a socket its process has closed no longer
  // tells it, and such a peer is refused.
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
    local.ss_family = AF_UNSPEC;
  c->allowed = peer_allowed(server->options, uint32_t(geteuid()), local, peer, &c->refusal);
  c->buffer.resize(GREETING_BUFFER_SIZE);
  tune_peer_socket(server->liveness, fd);
  connection_waits(c);
  c->in.fd = fd;
  c->in.flags = STREAM_POLLABLE;
  c->in.owner = c;
  c->in.on_complete = on_read;
  c->in.on_error = on_read_error;
  setup_queue(&c->out, write_fd, c);
  // Linked before registration so connection_drop can unlink it even when registration fails.
  c->next = server->connections;
  if (c->next != nullptr) c->next->prev = c;
  server->connections = c;
  int error = 0;
  if (stream_register(server->loop, &c->in, &error) == Flow::FAILED ||
      stream_register(server->loop, &c->out.stream, &error) == Flow::FAILED) {
    server_log(std::string("cannot serve a connection: ") + std::strerror(error));
    close_descriptor(c->in.fd);
    close_descriptor(c->out.stream.fd);
    c->in.fd = c->out.stream.fd = -1;
    connection_drop(c, "");
    return;
  }
  if (server->options.verbose) server_log(connection_name(c) + ": opened");
  arm_timer(c, server->greeting_limit_ns);
  // A failed timer arm has already dropped the connection.
  if (c->dead) return;
  start_read(c);
}

// Bytes pushed to a dead connection are discarded. While a write is in flight they wait in pending
// until send_queue_on_written flushes them.
void send_queue_push(SendQueue* queue, ServerConnection* owner, const std::string& bytes) {
  if (owner->dead) return;
  queue->pending += bytes;
  if (queue->stream.mode != 0 || !queue->writing.empty()) return;
  flush_queue(queue, owner);
}

void connection_resume_reading(ServerConnection* connection) { start_read(connection); }

void send_raw(ServerConnection* connection, const std::string& bytes) {
  send_queue_push(&connection->out, connection, bytes);
}

void send_response(ServerConnection* connection, const std::string& payload) {
  std::string frame;
  frame.reserve(FRAME_HEADER_SIZE + payload.size());
  // The reply uses the connection's current key and sequence, that is, those of the last request.
  append_frame_header(&frame, connection->key, connection->sequence, uint32_t(payload.size()));
  frame += payload;
  send_raw(connection, frame);
}

void connection_close_after_flush(ServerConnection* connection) {
  connection->state = ConnectionState::CLOSING;
  // With output still queued, send_queue_on_written drops the connection once the queue empties.
  if (connection->out.backlog() == 0) connection_drop(connection, "");
}

void connection_protocol_fault(ServerConnection* connection, const std::string& what) {
  server_log(connection_name(connection) + ": " + what + "; closing the connection");
  connection_drop(connection, "");
}

// The dead flag makes repeated drops do nothing. had_processes is taken before the jobs are ended
// and cleared. The counted place is given back once, the waiting place through
// connection_left_waiting, and admission_resume may let the listener accept again.
// capacity_changed runs only when processes were held, waking held polls whose deferred starts may
// now fit.
void connection_drop(ServerConnection* connection, const std::string& reason) {
  if (connection->dead) return;
  Server* server = connection->server;
  connection->dead = true;
  if (!reason.empty()) server_log(connection_name(connection) + ": " + reason);
  if (connection->prev != nullptr) {
    connection->prev->next = connection->next;
  } else {
    server->connections = connection->next;
  }
  if (connection->next != nullptr) connection->next->prev = connection->prev;
  connection->prev = connection->next = nullptr;
  bool had_processes = connection_has_processes(connection);
  for (auto& [id, job] : connection->jobs) job_end(job.get());
  connection->jobs.clear();
  tunnel_close(connection);
  disarm_timer(connection);
  stream_close(&connection->in);
  stream_close(&connection->out.stream);
  if (connection->counted) {
    connection->counted = false;
    --server->counted_connections;
  }
  connection_left_waiting(connection);
  admission_resume(server);
  server_retire(server, connection);
  if (had_processes) capacity_changed(server);
}

// Only urgent news or buffered output reaching HOLD_OUTPUT_THRESHOLD ends the hold early; other
// news waits for the hold to end.
void connection_poll_news(ServerConnection* connection, PollNews news) {
  if (connection->dead || !connection->poll_held) return;
  if (news == PollNews::URGENT || connection->output_buffered >= HOLD_OUTPUT_THRESHOLD)
    answer_poll(connection, false);
}

// Wakes only held polls whose deferred start now fits the free capacity, so a deferred start
// follows as soon as capacity frees.
void capacity_changed(Server* server) {
  uint32_t capacity = free_capacity(server);
  for (ServerConnection* c = server->connections; c != nullptr; c = c->next) {
    if (c->poll_held && c->start_deferred && capacity >= c->deferred_need) answer_poll(c, false);
  }
}

}  // namespace quorl
