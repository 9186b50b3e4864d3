// Tunnels: a client asks a server to open the way to an agent; from then on the server passes
// the bytes of both sides through untouched.
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/statuses.h"
#include "server/lookup_pool.h"
#include "server/server.h"

namespace quorl {

// The look-up of an agent's address. getaddrinfo may wait seconds for a name server, and the
// server's other connections must not wait with it: the look-up runs on a thread of the lookup
// pool, which shares this record with the tunnel and writes one byte to `done_fd` when it ends.
// A tunnel that goes first marks the record abandoned and lets go of it: a look-up still queued
// is then skipped, and the pool's thread frees the record.
struct AgentLookup {
  std::string host;
  std::string port;
  int result = 0;
  int error = 0;  // errno, for EAI_SYSTEM
  addrinfo* found = nullptr;
  int done_fd = -1;  // owned by the thread
  std::atomic<bool> finished{false};
  std::atomic<bool> abandoned{false};

  ~AgentLookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

namespace {

/// Time allowed for connecting to an agent and its answer to the greeting, well inside the
/// client's own 90-second limit.
constexpr int64_t TUNNEL_OPEN_NS = 20'000'000'000;
constexpr size_t AGENT_BUFFER_SIZE = 65536;

void answer_status(ServerConnection* c, TunnelStatus status) {
  std::string payload;
  ByteWriter(&payload).u32(status_value(status));
  send_response(c, payload);
}

LookupPool& agent_lookups() {
  static LookupPool pool(LOOKUP_THREADS);
  return pool;
}

// TunnelStatus::FAILED for the agent `name`. The client learns that the agent cannot be reached and the
// error number, nothing of the network behind the server: the details go to quorld's log.
void answer_unreachable(ServerConnection* c, const std::string& name, int error) {
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status_value(TunnelStatus::FAILED));
  writer.u32(uint32_t(error));
  writer.bytes("Cannot reach the agent " + name);
  send_response(c, payload);
}

void fail_tunnel(ServerConnection* c, int error, const std::string& text) {
  std::string name = c->agent ? c->agent->name : std::string();
  tunnel_close(c);
  connection_disarm_timer(c);
  c->state = ConnectionState::READY;
  answer_unreachable(c, name, error);
  server_log(connection_name(c) + ": tunnel to " + name + " failed: " + text);
  connection_resume_reading(c);
}

Flow on_agent_read(Stream* stream);

Flow on_agent_read_error(Stream* stream, int error) {
  auto* link = static_cast<AgentLink*>(stream->owner);
  ServerConnection* c = link->connection;
  link->reading = false;
  if (c->state == ConnectionState::TUNNEL_OPENING) {
    fail_tunnel(c, error,
                "Reading from the agent " + link->name + " failed: " + std::strerror(error));
  } else {
    connection_close_after_flush(c);
  }
  return Flow::PENDING;
}

void start_agent_read(ServerConnection* c) {
  AgentLink* link = c->agent.get();
  if (link == nullptr || link->reading || c->dead) return;
  if (c->out.backlog() > SEND_BACKLOG_LIMIT || link->have >= link->buffer.size()) return;
  link->in.buffer = link->buffer.data() + link->have;
  link->in.length = uint32_t(link->buffer.size() - link->have);
  link->in.mode = MODE_READ | MODE_PARTIAL;
  link->reading = true;
  start_deferred(&link->in, c);
}

// The agent's answer to the greeting, once its header is in. `ended`: the agent has hung up,
// so no more of the answer will come.
void agent_answered(ServerConnection* c, bool ended) {
  AgentLink* link = c->agent.get();
  const auto [key, sequence, length] = read_frame_header(
      std::span<const uint8_t, FRAME_HEADER_SIZE>(link->buffer.data(), FRAME_HEADER_SIZE));
  if (length < FRAME_HEADER_SIZE) {
    fail_tunnel(c, EPROTO, "The agent " + link->name + " sent a corrupt answer to the greeting");
    return;
  }
  if (link->have < length) {
    // A cut answer from a peer that hung up (an ssh or web server on the agent's port, a
    // crashed agent) is a failure now: reading the ended socket again would return nothing,
    // at once and forever.
    if (ended) {
      fail_tunnel(c, ECONNRESET,
                  "The agent " + link->name + " closed the connection in the middle of its answer");
      return;
    }
    start_agent_read(c);
    return;
  }
  if (key != c->key || sequence != 0) {
    fail_tunnel(c, EPROTO,
                "The agent " + link->name + " sent an unexpected answer to the greeting");
    return;
  }
  std::string_view reason;
  switch (read_greeting_answer(
      std::span<const uint8_t>(link->buffer.data() + FRAME_HEADER_SIZE, length - FRAME_HEADER_SIZE),
      &reason)) {
    case GreetingAnswer::ACCEPT:
      break;
    case GreetingAnswer::RECALCULATE:
      fail_tunnel(c, EBUSY, "The agent " + link->name + " is too busy to accept connections");
      return;
    case GreetingAnswer::REJECT:
      fail_tunnel(c, EACCES,
                  "The agent " + link->name + " rejected the connection: " + std::string(reason));
      return;
    case GreetingAnswer::UNEXPECTED:
      fail_tunnel(c, EPROTO,
                  "The agent " + link->name + " sent an unexpected answer to the greeting");
      return;
  }
  connection_disarm_timer(c);
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status_value(TunnelStatus::OPEN));
  writer.u32(link->address_length);
  writer.bytes(
      std::string_view(reinterpret_cast<const char*>(&link->address), link->address_length));
  send_response(c, payload);
  c->state = ConnectionState::RELAY;
  if (c->server->options.verbose) {
    server_log(connection_name(c) + ": tunnel to the agent " + link->name + " open");
  }
  // Bytes the agent sent behind its answer, and bytes the client sent behind its request.
  std::string rest(reinterpret_cast<const char*>(link->buffer.data()) + length,
                   link->have - length);
  link->have = 0;
  if (!rest.empty()) send_raw(c, rest);
  if (c->have > 0) {
    tunnel_client_bytes(c, c->buffer.data(), c->have);
    c->have = 0;
  }
  start_agent_read(c);
  connection_resume_reading(c);
}

Flow on_agent_read(Stream* stream) {
  auto* link = static_cast<AgentLink*>(stream->owner);
  ServerConnection* c = link->connection;
  link->reading = false;
  bool ended = (stream->flags & STREAM_ENDED) != 0;
  stream->flags &= ~STREAM_ENDED;
  link->have += stream->done;
  // Answers relayed from the agent keep the client's connection in use as well.
  if (stream->done > 0) c->active_ns = now_ns();
  if (c->state == ConnectionState::TUNNEL_OPENING) {
    if (link->have >= FRAME_HEADER_SIZE) {
      agent_answered(c, ended);
    } else if (ended) {
      fail_tunnel(c, ECONNRESET, "The agent " + link->name + " closed the connection");
    } else {
      start_agent_read(c);
    }
    return Flow::PENDING;
  }
  if (link->have > 0) {
    send_raw(c, std::string(reinterpret_cast<const char*>(link->buffer.data()), link->have));
    link->have = 0;
  }
  if (ended) {
    connection_close_after_flush(c);
    return Flow::PENDING;
  }
  start_agent_read(c);
  return Flow::PENDING;
}

Flow on_agent_connected(Stream* stream) {
  auto* link = static_cast<AgentLink*>(stream->owner);
  ServerConnection* c = link->connection;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(stream->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    fail_tunnel(c, error,
                "Cannot connect to the agent " + link->name + ": " + std::strerror(error));
    return Flow::PENDING;
  }
  link->connected = true;
  stream->owner = c;
  stream->on_complete = send_queue_on_written;
  stream->on_error = send_queue_on_error;
  std::string greeting;
  append_frame_header(&greeting, c->key, 0, uint32_t(GREETING.size()));
  greeting += GREETING;
  send_queue_push(&link->out, c, greeting);
  start_agent_read(c);
  return Flow::PENDING;
}

Flow on_agent_connect_error(Stream* stream, int error) {
  auto* link = static_cast<AgentLink*>(stream->owner);
  fail_tunnel(link->connection, error,
              "Cannot connect to the agent " + link->name + ": " + std::strerror(error));
  return Flow::PENDING;
}

// "qni://NAME" or "qni://NAME/": the name, or empty when the URL is not one.
std::string agent_name(std::string_view url) {
  constexpr std::string_view SCHEME = "qni://";
  if (url.substr(0, SCHEME.size()) != SCHEME) return {};
  std::string_view name = url.substr(SCHEME.size());
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name.find_first_of("/:") != std::string_view::npos) return {};
  return std::string(name);
}

void run_lookup(const std::shared_ptr<AgentLookup>& lookup) {
  if (!lookup->abandoned.load(std::memory_order_acquire)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    lookup->result =
        getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &lookup->found);
    lookup->error = errno;
  }
  lookup->finished.store(true, std::memory_order_release);
  const uint8_t byte = 1;
  // Fails with EPIPE when the tunnel has gone; nobody is waiting then.
  (void)!write(lookup->done_fd, &byte, 1);
  close_descriptor(lookup->done_fd);
}

// Connects to the address the look-up found.
void connect_agent(ServerConnection* connection, const addrinfo* found) {
  Server* server = connection->server;
  AgentLink* agent = connection->agent.get();
  const std::string& name = agent->name;
  int fd = -1, error = 0;
  if (!open_socket(found->ai_family, SOCK_STREAM, 0, &fd, &error)) {
    fail_tunnel(connection, error,
                std::string("Cannot create a socket for the agent: ") + std::strerror(error));
    return;
  }
  tune_peer_socket(server->liveness, fd);
  std::memcpy(&agent->address, found->ai_addr, found->ai_addrlen);
  agent->address_length = found->ai_addrlen;
  agent->in.fd = fd;
  agent->in.flags = STREAM_POLLABLE;
  agent->in.owner = agent;
  agent->in.on_complete = on_agent_read;
  agent->in.on_error = on_agent_read_error;
  agent->buffer.resize(AGENT_BUFFER_SIZE);
  int write_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  agent->out.stream.fd = write_fd;
  agent->out.stream.flags = STREAM_POLLABLE;
  agent->out.stream.owner = agent;
  agent->out.stream.on_complete = on_agent_connected;
  agent->out.stream.on_error = on_agent_connect_error;
  if (write_fd < 0) {
    fail_tunnel(connection, errno,
                std::string("Cannot connect to the agent: ") + std::strerror(errno));
    return;
  }
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
    fail_tunnel(connection, errno,
                "Cannot connect to the agent " + name + " at " + agent->host + ":" + agent->port +
                    ": " + std::strerror(errno));
    return;
  }
  // Registered once the connect is under way: an unconnected socket reports a hang-up.
  if (stream_register(server->loop, &agent->in, &error) == Flow::FAILED ||
      stream_register(server->loop, &agent->out.stream, &error) == Flow::FAILED) {
    fail_tunnel(connection, error,
                std::string("Cannot connect to the agent: ") + std::strerror(error));
    return;
  }
  agent->out.stream.mode = MODE_AWAIT;
  start_deferred(&agent->out.stream, connection);
}

Flow on_lookup_done(Stream* stream) {
  auto* link = static_cast<AgentLink*>(stream->owner);
  ServerConnection* connection = link->connection;
  std::shared_ptr<AgentLookup> lookup = std::move(link->lookup);
  stream_close(stream);
  if (!lookup->finished.load(std::memory_order_acquire)) {
    fail_tunnel(connection, EIO,
                "Cannot resolve the agent " + link->name + " (" + link->host + ")");
    return Flow::PENDING;
  }
  if (lookup->result != 0) {
    fail_tunnel(connection, lookup->result == EAI_SYSTEM ? lookup->error : EHOSTUNREACH,
                "Cannot resolve the agent " + link->name + " (" + link->host +
                    "): " + gai_strerror(lookup->result));
    return Flow::PENDING;
  }
  connect_agent(connection, lookup->found);
  return Flow::PENDING;
}

// The look-up could not be run or could not report.
void fail_lookup(ServerConnection* connection, int error, const std::string& detail) {
  fail_tunnel(connection, error,
              "Cannot resolve the agent " + connection->agent->name + ": " + detail);
}

Flow on_lookup_error(Stream* stream, int error) {
  fail_lookup(static_cast<AgentLink*>(stream->owner)->connection, error, std::strerror(error));
  return Flow::PENDING;
}

void start_lookup(ServerConnection* connection) {
  AgentLink* link = connection->agent.get();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail_lookup(connection, errno, std::strerror(errno));
    return;
  }
  auto lookup = std::make_shared<AgentLookup>();
  lookup->host = link->host;
  lookup->port = link->port;
  lookup->done_fd = fds[1];
  link->lookup = lookup;
  Stream* done = &link->lookup_done;
  done->fd = fds[0];
  done->flags = STREAM_POLLABLE;
  done->owner = link;
  done->on_complete = on_lookup_done;
  done->on_error = on_lookup_error;
  done->buffer = &link->lookup_byte;
  done->length = 1;
  done->mode = MODE_READ;
  int error = 0;
  if (stream_register(connection->server->loop, done, &error) == Flow::FAILED) {
    close_descriptor(fds[1]);
    fail_lookup(connection, error, std::strerror(error));
    return;
  }
  if (!agent_lookups().submit([lookup] { run_lookup(lookup); }, &error)) {
    close_descriptor(fds[1]);
    fail_lookup(connection, error, std::string("cannot start a look-up: ") + std::strerror(error));
    return;
  }
  start_deferred(done, connection);
}

}  // namespace

void tunnel_request(ServerConnection* connection, std::span<const uint8_t> body) {
  ByteReader reader(body);
  std::string_view url;
  if (!reader.text(TextEncoding::UTF8, &url) || reader.remaining() != 0 || connection->agent) {
    answer_status(connection, TunnelStatus::CORRUPT);
    return;
  }
  std::string name = agent_name(url);
  if (name.empty()) {
    server_log(connection_name(connection) + ": tunnel to " + std::string(url) +
               " refused: not an agent URL (qni://NAME)");
    answer_status(connection, TunnelStatus::REFUSED);
    return;
  }
  Server* server = connection->server;
  ListenAddress where{name, std::to_string(DEFAULT_PORT)};
  auto configured = server->options.agents.find(name);
  if (configured != server->options.agents.end()) {
    (void)parse_listen_address(configured->second, &where);
  } else if (!server->options.agent_any) {
    // Without --agent-any a server is no way into the networks behind it: only the agents its
    // operator named are reached.
    server_log(connection_name(connection) + ": tunnel to " + name +
               " refused: not an agent named with --agent");
    answer_unreachable(connection, name, EACCES);
    return;
  }
  auto link = std::make_unique<AgentLink>();
  link->connection = connection;
  link->name = name;
  link->host = where.host;
  link->port = where.port;
  connection->agent = std::move(link);
  // The connection waits from here on (the client's bytes stay in its buffer), and the time
  // allowed covers the look-up as well.
  connection->state = ConnectionState::TUNNEL_OPENING;
  connection_arm_timer(connection, TUNNEL_OPEN_NS);
  start_lookup(connection);
}

void tunnel_client_bytes(ServerConnection* connection, const uint8_t* data, size_t size) {
  if (!connection->agent || size == 0) return;
  send_queue_push(&connection->agent->out, connection,
                  std::string(reinterpret_cast<const char*>(data), size));
}

void tunnel_resume(ServerConnection* connection) {
  if (connection->state == ConnectionState::RELAY) start_agent_read(connection);
}

void tunnel_timeout(ServerConnection* connection) {
  std::string name = connection->agent ? connection->agent->name : std::string();
  fail_tunnel(connection, ETIMEDOUT, "The agent " + name + " did not answer in time");
}

void tunnel_close(ServerConnection* connection) {
  if (!connection->agent) return;
  if (connection->agent->lookup)
    connection->agent->lookup->abandoned.store(true, std::memory_order_release);
  stream_close(&connection->agent->lookup_done);
  stream_close(&connection->agent->in);
  stream_close(&connection->agent->out.stream);
  connection->agent.reset();
}

}  // namespace quorl
