// What a peer may hold of quorld and for how long: places to greet in, the time to greet, the
// idle time of a greeted client, and the kernel's watch over peers that vanish silently. Each
// limit ends only the connection that reaches it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/server.h"

namespace quorl {

namespace {

/// Time a new peer has to send its greeting; a client sends it as soon as it is connected.
constexpr int64_t GREETING_LIMIT_NS = 10'000'000'000;
/// A peer that has not greeted for this long may be closed to make room for a newer one.
constexpr int64_t EVICTABLE_AFTER_NS = 1'000'000'000;
/// How soon the listener tries again after descriptors ran out or every place was taken.
constexpr int64_t ACCEPT_RETRY_NS = 250'000'000;

// Reads a positive number from the environment variable `name`, or 0.
int64_t test_override(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  long long value = std::strtoll(text, nullptr, 10);
  return value > 0 ? value : 0;
}

void arm(Server* server, Stream* timer, int64_t delay_ns, StreamCompleteFn fire,
         StreamErrorFn fail) {
  if (timer->flags & STREAM_REGISTERED) stream_close(timer);
  if (delay_ns < 1) delay_ns = 1;
  timer->flags = STREAM_NO_FD;
  timer->fd = -1;
  timer->owner = server;
  timer->on_complete = fire;
  timer->on_error = fail;
  timer->timeout_sec = int32_t(delay_ns / 1'000'000'000);
  timer->timeout_nsec = int32_t(delay_ns % 1'000'000'000);
  timer->mode = MODE_READ;
  int error = 0;
  if (stream_register(server->loop, timer, &error) == Flow::FAILED)
    server_log(std::string("cannot arm a timer: ") + std::strerror(error));
}

Flow on_accept_retry(Stream* stream);
Flow on_accept_retry_error(Stream* stream, int) { return on_accept_retry(stream); }

void schedule_accept(Server* server, int64_t delay_ns) {
  if (server->stopping || server->loop == nullptr) return;
  Stream* timer = &server->accept_retry;
  if (timer->flags & STREAM_REGISTERED) {
    // Armed already; sooner is better when a place has just freed.
    if (delay_ns >= ACCEPT_RETRY_NS) return;
  }
  arm(server, timer, delay_ns, on_accept_retry, on_accept_retry_error);
}

Flow on_accept_retry(Stream* stream) {
  auto* server = static_cast<Server*>(stream->owner);
  stream_close(stream);
  for (auto& listener : server->listeners) {
    if (listener->stream.flags & STREAM_REGISTERED) listener_accept(listener.get());
  }
  return Flow::PENDING;
}

// Closes the peer that has waited longest without ever greeting, if it has waited long
// enough to be no client. True when one was closed.
bool evict_silent_peer(Server* server) {
  int64_t now = now_ns();
  ServerConnection* oldest = nullptr;
  for (ServerConnection* c = server->connections; c != nullptr; c = c->next) {
    if (!c->waiting || c->greeted || c->state != ConnectionState::AWAITING_GREETING) continue;
    if (now - c->opened_ns < EVICTABLE_AFTER_NS) continue;
    if (oldest == nullptr || c->opened_ns < oldest->opened_ns) oldest = c;
  }
  if (oldest == nullptr) return false;
  connection_protocol_fault(oldest, "no greeting while other peers wait");
  return true;
}

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

Flow on_idle_sweep(Stream* stream);
Flow on_idle_sweep_error(Stream* stream, int) { return on_idle_sweep(stream); }

int64_t idle_limit_ns(const Server* server) {
  return int64_t(server->options.idle_limit_s) * 1'000'000'000;
}

// Checks a few times within the limit, and at least once a minute.
int64_t sweep_interval_ns(const Server* server) {
  int64_t interval = idle_limit_ns(server) / 4;
  if (interval < 100'000'000) interval = 100'000'000;
  if (interval > 60'000'000'000) interval = 60'000'000'000;
  return interval;
}

Flow on_idle_sweep(Stream* stream) {
  auto* server = static_cast<Server*>(stream->owner);
  server->loop = stream->loop;
  stream_close(stream);
  if (server->stopping) return Flow::PENDING;
  int64_t now = now_ns();
  ServerConnection* next = nullptr;
  for (ServerConnection* c = server->connections; c != nullptr; c = next) {
    next = c->next;
    if (c->state != ConnectionState::READY && c->state != ConnectionState::RELAY) continue;
    // A client whose process runs may leave it alone for as long as it runs; its idle time
    // starts when the last one ends.
    if (c->poll_held || connection_has_processes(c)) {
      c->active_ns = now;
      continue;
    }
    if (now - c->active_ns < idle_limit_ns(server)) continue;
    server_log(connection_name(c) + ": nothing received for " +
               std::to_string(server->options.idle_limit_s) + " s; the client is taken as gone");
    connection_drop(c, "");
  }
  arm(server, stream, sweep_interval_ns(server), on_idle_sweep, on_idle_sweep_error);
  return Flow::PENDING;
}

}  // namespace

void limits_configure(Server* server) {
  server->greeting_limit_ns = GREETING_LIMIT_NS;
  if (int64_t ms = test_override("QUORLD_TEST_GREETING_MS"))
    server->greeting_limit_ns = ms * 1'000'000;
  // Tests watch a silent cut within seconds instead of minutes.
  if (int64_t seconds = test_override("QUORLD_TEST_PROBE_SECONDS")) {
    server->liveness.probe_after_s = int(seconds);
    server->liveness.probe_every_s = int(seconds);
    server->liveness.probes = 2;
    server->liveness.unacknowledged_ms = int(seconds * 3000);
  }
}

void tune_peer_socket(const PeerLiveness& liveness, int fd) {
  // Without these a client that vanished (a cable pulled, a machine powered off) holds its
  // processes, work areas and descriptors until the kernel's retransmissions give up, a
  // quarter of an hour later. Failures leave the kernel's defaults, which are only slower.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &liveness.probe_after_s, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &liveness.probe_every_s, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &liveness.probes, sizeof(int));
  unsigned timeout = unsigned(liveness.unacknowledged_ms);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

void listener_accept(Listener* listener) {
  Server* server = listener->server;
  while (!server->stopping) {
    if (server->waiting_connections >= server->options.max_connections &&
        !evict_silent_peer(server)) {
      // The peer stays queued until a place frees or a silent one may be closed.
      schedule_accept(server, ACCEPT_RETRY_NS);
      return;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listener->stream.fd, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (!server->accept_failing)
        server_log(std::string("cannot accept a connection: ") + std::strerror(error));
      server->accept_failing = out_of_resources(error);
      // The listener reports only new arrivals: the peer that is queued now is taken when a
      // descriptor frees, or at the latest on the next try.
      schedule_accept(server, ACCEPT_RETRY_NS);
      return;
    }
    server->accept_failing = false;
    connection_open(server, fd, peer);
  }
}

void connection_waits(ServerConnection* connection) {
  Server* server = connection->server;
  connection->waiting = true;
  ++server->waiting_connections;
  connection->opened_ns = now_ns();
  connection->active_ns = connection->opened_ns;
}

void connection_left_waiting(ServerConnection* connection) {
  if (!connection->waiting) return;
  connection->waiting = false;
  --connection->server->waiting_connections;
  admission_resume(connection->server);
}

void admission_resume(Server* server) {
  if (server->accept_failing || server->waiting_connections + 1 == server->options.max_connections)
    schedule_accept(server, 0);
}

Stream* idle_sweep_stream(Server* server) {
  if (server->options.idle_limit_s == 0) return nullptr;
  Stream* sweep = &server->idle_sweep;
  sweep->flags = STREAM_NO_FD;
  sweep->owner = server;
  sweep->on_complete = on_idle_sweep;
  sweep->on_error = on_idle_sweep_error;
  sweep->mode = MODE_READ;
  return sweep;
}

void limits_stop(Server* server) {
  if (server->accept_retry.flags & STREAM_REGISTERED) stream_close(&server->accept_retry);
  if (server->idle_sweep.flags & STREAM_REGISTERED) stream_close(&server->idle_sweep);
}

}  // namespace quorl
