/*
 * Runs the quorld daemon from option parsing to exit. server_main starts job containment first,
 * then loads development environments, prepares and locks the work directory, opens the listeners
 * and a signal descriptor, and hands these streams, a descriptor-less reaper stream and the idle
 * sweep to one event loop. SIGCHLD collects children, SIGXFSZ is ignored, and every other blocked
 * signal calls stop_server. stop_server closes the listeners and drops every connection. Dropped
 * connections are not freed at once: server_retire queues them and the deferred reaper frees them
 * later. After the loop, server_main drops what is left, collects children, stops containment and
 * removes a work directory it made.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>

#include "runtime/monotonic_clock.h"
#include "runtime/random.h"
#include "runtime/version.h"
#include "server/work_area.h"
#include "server/work_dir.h"

namespace quorl {

namespace {

// An exception nothing caught: memory ran out (a request, a process's output, a table that
// could not grow) or a fault of quorld's. Its state is not trusted any more, so it says why
// on standard error and goes without cleaning up, as after a crash: the keeper and the
// commands' death signal end the jobs' processes, and the next quorld on the work directory
// removes their areas.
[[noreturn]] void on_uncaught_exception() {
  // Replaced by the out-of-memory line only when the current exception is std::bad_alloc.
  const char* line = "quorld: uncaught exception; stopping\n";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      // Rethrowing is the only way to learn the type held by an exception_ptr.
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      line = "quorld: out of memory; stopping\n";
    } catch (...) {
    }
  }
  (void)!write(STDERR_FILENO, line, std::strlen(line));
  // _exit skips atexit handlers and static destructors, so no cleanup code runs on the untrusted
  // state.
  _exit(1);
}

// Points at the Server of the running server_main, and is null before and after it.
Server* g_server = nullptr;

/// The signals that stop quorld cleanly.
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};

std::string address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    port = ntohs(v4.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  port = ntohs(v6.sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

Flow on_accept_ready(Stream* stream);

// Closes only the stream; the Listener stays in server->listeners, and other listeners go on
// accepting.
Flow on_listener_error(Stream* stream, int error) {
  auto* listener = static_cast<Listener*>(stream->owner);
  server_log("listening on " + listener->text + " failed: " + std::strerror(error));
  stream_close(stream);
  return Flow::PENDING;
}

void await_connections(Listener* listener) {
  // MODE_DEFERRED keeps the readiness wait from completing inside stream_start.
  listener->stream.mode = MODE_AWAIT | MODE_DEFERRED;
  start_deferred(&listener->stream, nullptr);
}

// Records the loop for code that has no stream at hand, accepts the queued peers, and re-arms only
// while not stopping, so a listener closed by stop_server stays closed.
Flow on_accept_ready(Stream* stream) {
  auto* listener = static_cast<Listener*>(stream->owner);
  Server* server = listener->server;
  server->loop = stream->loop;
  listener_accept(listener);
  if (!server->stopping) await_connections(listener);
  return Flow::PENDING;
}

[[nodiscard]] bool open_listener(Server* server, const ListenAddress& where, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // An empty host with AI_PASSIVE binds the wildcard address; AI_NUMERICSERV requires a numeric
  // port.
  int result = getaddrinfo(where.host.empty() ? nullptr : where.host.c_str(), where.port.c_str(),
                           &hints, &found);
  if (result != 0) {
    *error = "cannot resolve " + where.host + ": " + gai_strerror(result);
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  // Only the first resolved address is used, so a name resolving to several addresses gets one
  // listener.
  const addrinfo* info = found;
  int fd = -1;
  int open_error = 0;
  if (!open_socket(info->ai_family, SOCK_STREAM, 0, &fd, &open_error)) {
    *error = std::string("cannot create a socket: ") + std::strerror(open_error);
    return false;
  }
  // Closes the socket on every failure return until release hands it to the stream.
  UniqueFd owned(fd);
  int one = 1;
  // Lets a restarted quorld bind the port while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With IPV6_V6ONLY, an IPv6 socket takes no IPv4 peers, so an IPv4 listener on the same port can
  // coexist.
  if (info->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  std::string shown = where.host + ":" + where.port;
  if (bind(fd, info->ai_addr, info->ai_addrlen) != 0 || listen(fd, 128) != 0) {
    *error = "cannot listen on " + shown + ": " + std::strerror(errno);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Reads back the bound address, so a port given as 0 shows the port the kernel chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  auto listener = std::make_unique<Listener>();
  listener->server = server;
  listener->text = address_text(bound);
  listener->loopback = is_loopback(bound);
  // secure_only stays true only while every listener opened is on loopback.
  if (!listener->loopback) server->secure_only = false;
  listener->stream.fd = owned.release();
  listener->stream.flags = STREAM_POLLABLE;
  listener->stream.owner = listener.get();
  listener->stream.on_complete = on_accept_ready;
  listener->stream.on_error = on_listener_error;
  // The stream is not started here; event_loop_run receives it in its initial list.
  listener->stream.mode = MODE_AWAIT;
  server->listeners.push_back(std::move(listener));
  return true;
}

// The job's work areas are made here: the directory given, or a new one under TMPDIR that
// quorld removes at exit.
[[nodiscard]] bool work_dir_prepare(Server* server, std::string* error) {
  if (!server->options.work_dir.empty()) {
    server->work_dir = server->options.work_dir;
    // An existing directory is accepted as it is; a new one is made private with mode 0700.
    if (mkdir(server->work_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make the work directory " + server->work_dir + ": " + std::strerror(errno);
      return false;
    }
    // realpath makes the path absolute and resolves symbolic links, so the work areas get absolute
    // paths.
    char* real = realpath(server->work_dir.c_str(), nullptr);
    if (real == nullptr) {
      *error = "cannot use the work directory " + server->work_dir + ": " + std::strerror(errno);
      return false;
    }
    server->work_dir = real;
    free(real);
    return true;
  }
  // An empty TMPDIR counts as unset; mkdtemp replaces XXXXXX and makes the directory with mode
  // 0700.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quorld.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a work directory in " + pattern + ": " + std::strerror(errno);
    return false;
  }
  server->work_dir = pattern;
  // Marks the directory for removal at exit; take_work_dir then skips locking it.
  server->own_work_dir = true;
  return true;
}

// Each file is read line by line: blank lines and lines starting with '#' are skipped, and any
// other line needs an '=' after at least one character, so "A=" passes and "=x" fails. Kept lines
// are stored verbatim.
[[nodiscard]] bool load_devenvs(Server* server, std::string* error) {
  for (const auto& [name, file] : server->options.devenvs) {
    std::ifstream in(file);
    if (!in) {
      *error = "cannot read development environment " + name + " from " + file + ": " +
               std::strerror(errno);
      return false;
    }
    std::vector<std::string> lines;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      // Accepts files with CRLF line ends.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      size_t equals = line.find('=');
      if (equals == std::string::npos || equals == 0) {
        *error = "line " + std::to_string(number) + " of " + file + " is not VAR=value";
        return false;
      }
      lines.push_back(line);
    }
    server->devenvs[name] = std::move(lines);
  }
  return true;
}

void stop_server(Server* server) {
  // Idempotent: signals, errors and the end of server_main can all reach it.
  if (server->stopping) return;
  server->stopping = true;
  if (server->options.verbose) server_log("stopping");
  // The listeners close first, so no new connection arrives while the others are dropped.
  for (auto& listener : server->listeners) stream_close(&listener->stream);
  limits_stop(server);
  while (ServerConnection* connection = server->connections) connection_drop(connection, "");
  stream_close(&server->signals);
  // The reaper is armed once, and only while it is registered with the loop; on_reaper closes it
  // because stopping is set.
  if (!server->reaper_armed && (server->reaper.flags & STREAM_REGISTERED)) {
    server->reaper_armed = true;
    server->reaper.mode = MODE_READ | MODE_DEFERRED;
    start_deferred(&server->reaper, nullptr);
  }
}

Flow on_signal(Stream* stream) {
  auto* server = static_cast<Server*>(stream->owner);
  // Each completed read fills the static signalfd_siginfo; a short read is ignored and the read is
  // started again.
  auto* info = reinterpret_cast<signalfd_siginfo*>(stream->buffer);
  if (stream->done == sizeof(signalfd_siginfo)) {
    if (info->ssi_signo == SIGCHLD) {
      process_reap(server);
    } else if (info->ssi_signo != SIGXFSZ) {
      // Returns without re-arming, because stop_server has closed this stream.
      stop_server(server);
      return Flow::PENDING;
    }
  }
  stream->mode = MODE_READ | MODE_DEFERRED;
  start_deferred(stream, nullptr);
  return Flow::PENDING;
}

Flow on_signal_error(Stream* stream, int error) {
  server_log(std::string("signal descriptor failed: ") + std::strerror(error));
  stop_server(static_cast<Server*>(stream->owner));
  return Flow::PENDING;
}

Flow on_reaper(Stream* stream) {
  auto* server = static_cast<Server*>(stream->owner);
  // Cleared before any delete, so a connection retired during the deletes arms the reaper again.
  server->reaper_armed = false;
  std::vector<ServerConnection*> dead;
  // Swapping first lets server->dead grow during the deletes without invalidating this loop.
  dead.swap(server->dead);
  for (ServerConnection* connection : dead) delete connection;
  if (server->stopping) stream_close(stream);
  return Flow::PENDING;
}

// Handled as a completion, so the retired connections are still freed.
Flow on_reaper_error(Stream* stream, int) { return on_reaper(stream); }

[[nodiscard]] bool open_signals(Server* server, sigset_t* mask, std::string* error) {
  sigemptyset(mask);
  sigaddset(mask, SIGCHLD);
  // Every signal that would end quorld and can be caught stops it cleanly instead, so that it
  // removes what it made; a terminal that goes away stops it as an interrupt does.
  for (int sig : STOP_SIGNALS) sigaddset(mask, sig);
  // A write beyond the file size limit then fails with EFBIG, which fails the job's input,
  // instead of ending quorld.
  sigaddset(mask, SIGXFSZ);
  // The signals must be blocked so that they queue for the descriptor instead of taking their
  // default action.
  if (sigprocmask(SIG_BLOCK, mask, nullptr) != 0) {
    *error = std::string("cannot block signals: ") + std::strerror(errno);
    return false;
  }
  int fd = signalfd(-1, mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot create a signal descriptor: ") + std::strerror(errno);
    return false;
  }
  // Static because the stream reads into it for the rest of the run.
  static signalfd_siginfo info;
  server->signals.fd = fd;
  server->signals.flags = STREAM_POLLABLE;
  server->signals.owner = server;
  server->signals.buffer = reinterpret_cast<uint8_t*>(&info);
  server->signals.length = sizeof info;
  server->signals.mode = MODE_READ;
  server->signals.on_complete = on_signal;
  server->signals.on_error = on_signal_error;
  return true;
}

void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Raises the soft limit toward the hard one, capped at 65536. For example, soft 1024 and hard
  // 524288 give 65536, and hard 4096 gives 4096. Failures are ignored.
  rlim_t want = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 65536 ? 65536 : limit.rlim_max;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &limit);
}

uint32_t processor_count() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  // Never 0, because slots divides free_capacity.
  return count > 0 ? uint32_t(count) : 1;
}

void remove_work_dir(Server* server) {
  // Removes only a directory that quorld made, and keeps even that with --keep-work.
  if (!server->own_work_dir || server->options.keep_work) return;
  int error = 0;
  if (!remove_tree(server->work_dir, &error)) {
    server_log("cannot remove " + server->work_dir + ": " + std::strerror(error));
  }
}

// A work directory given with --work-dir is this quorld's: job areas an earlier one left
// (it was killed or crashed) go. One that another quorld holds is left as it is.
void take_work_dir(Server* server) {
  if (server->own_work_dir) return;
  int error = 0;
  server->work_dir_lock.reset(lock_work_dir(server->work_dir, &error));
  // Without the lock, the areas may belong to a live quorld, so none are removed.
  if (server->work_dir_lock.get() < 0) {
    server_log("the work directory " + server->work_dir +
               (error == EWOULDBLOCK ? " is in use by another quorld"
                                     : std::string(" cannot be locked: ") + std::strerror(error)) +
               "; the job areas in it are left as they are");
    return;
  }
  if (server->options.keep_work) return;
  std::vector<std::string> failures;
  size_t removed = remove_stale_areas(server->work_dir, &failures);
  if (removed > 0 && server->options.verbose)
    server_log("removed " + std::to_string(removed) + " job areas an earlier quorld left");
  for (const std::string& failure : failures) server_log("cannot remove " + failure);
}

// Children ended at shut-down are collected here, so that none is left as a zombie of ours.
void collect_children(Server* server) {
  // Up to 100 rounds 10 ms apart, about a second; any child still running after that is left.
  for (int round = 0; round < 100 && !server->pids.empty(); ++round) {
    process_reap(server);
    if (!server->pids.empty()) usleep(10000);
  }
}

}  // namespace

void server_log(const std::string& text) {
  // The whole line is built first so it goes out in a single fwrite.
  std::string line = "quorld: " + text + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
}

int64_t now_ns() {
  int64_t now = 0;
  int error = 0;
  if (!monotonic_now(&now, &error)) return 0;
  return now;
}

void start_deferred(Stream* stream, ServerConnection* connection) {
  // Forces MODE_DEFERRED even if the caller did not set it.
  stream->mode |= MODE_DEFERRED;
  int error = 0;
  if (stream_start(stream, &error) == Flow::FAILED) {
    server_log(std::string("event loop failure: ") + std::strerror(error));
    if (connection != nullptr) connection_drop(connection, "");
  }
}

uint32_t free_capacity(const Server* server) {
  // Queued processes count as busy. With 8 slots, 3 running and 1 queued, the result is
  // (8-4)*256/8 = 128; at 8 or more busy it is 0.
  uint32_t busy = server->running + uint32_t(server->queue.size());
  if (busy >= server->slots) return 0;
  return (server->slots - busy) * CAPACITY_SCALE / server->slots;
}

void server_retire(Server* server, ServerConnection* connection) {
  // Freeing the connection now could leave a callback still in progress holding a dangling
  // pointer.
  server->dead.push_back(connection);
  // When the reaper is not registered, the connection only waits in dead; server_main deletes the
  // leftovers after the loop.
  if (server->reaper_armed || !(server->reaper.flags & STREAM_REGISTERED)) return;
  server->reaper_armed = true;
  server->reaper.mode = MODE_READ | MODE_DEFERRED;
  start_deferred(&server->reaper, nullptr);
}

int server_main(int argc, const char* const* argv) {
  // Installed first, so an exception at any later point ends quorld the same way.
  std::set_terminate(on_uncaught_exception);
  Server server;
  g_server = &server;
  std::string error;
  if (!parse_server_options(argc, argv, &server.options, &error)) {
    std::fprintf(stderr, "quorld: %s\nTry 'quorld --help' for more information.\n", error.c_str());
    return 1;
  }
  if (server.options.show_help) {
    std::fputs(server_usage(), stdout);
    return 0;
  }
  if (server.options.show_version) {
    std::printf("quorld %s\n", RELEASE_VERSION_TEXT);
    return 0;
  }
  // Writing to a vanished peer then fails with EPIPE instead of killing quorld.
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  if (!random_source_init()) return 1;
  // First, while quorld is small and has no thread: the keeper of its jobs is a fork of it.
  if (!containment_start(&server, &error)) {
    server_log(error);
    random_source_release();
    return 1;
  }
  // A --slots of 0 means one slot per online processor.
  server.slots = server.options.slots != 0 ? server.options.slots : processor_count();
  if (const char* keepalive = std::getenv("QUORLD_TEST_KEEPALIVE_MS")) {
    server.keepalive_ms = std::strtoull(keepalive, nullptr, 10);
    // An unparsable or zero value falls back to 30000.
    if (server.keepalive_ms == 0) server.keepalive_ms = 30000;
  }
  limits_configure(&server);
  sigset_t mask;
  // Short-circuits: the work directory is prepared only after the environments load, and
  // take_work_dir only logs its failures.
  bool ok = load_devenvs(&server, &error) && work_dir_prepare(&server, &error);
  if (ok) take_work_dir(&server);
  for (const ListenAddress& where : server.options.listen)
    ok = ok && open_listener(&server, where, &error);
  ok = ok && open_signals(&server, &mask, &error);
  if (!ok) {
    server_log(error);
    // The listeners were never registered with the loop, so their descriptors are closed directly.
    for (auto& listener : server.listeners) close_descriptor(listener->stream.fd);
    containment_stop(&server);
    remove_work_dir(&server);
    random_source_release();
    return 1;
  }
  for (auto& listener : server.listeners)
    std::printf("quorld listening on %s\n", listener->text.c_str());
  std::fflush(stdout);
  if (server.options.verbose) {
    server_log("work areas in " + server.work_dir + ", " + std::to_string(server.slots) +
               (server.slots == 1 ? " slot" : " slots"));
  }

  // The reaper has no descriptor; it runs only when started deferred.
  server.reaper.flags = STREAM_NO_FD;
  server.reaper.owner = &server;
  server.reaper.on_complete = on_reaper;
  server.reaper.on_error = on_reaper_error;
  std::vector<Stream*> streams;
  for (auto& listener : server.listeners) streams.push_back(&listener->stream);
  streams.push_back(&server.signals);
  streams.push_back(&server.reaper);
  if (Stream* sweep = idle_sweep_stream(&server)) streams.push_back(sweep);
  // The null entry ends the list for event_loop_run.
  streams.push_back(nullptr);
  int loop_error = 0;
  bool ran = event_loop_run(streams.data(), nullptr, &loop_error);
  if (!ran) server_log(std::string("event loop failed: ") + std::strerror(loop_error));
  // Whatever ended the loop, nothing of ours stays behind.
  server.stopping = true;
  while (ServerConnection* connection = server.connections) connection_drop(connection, "");
  // Frees the connections retired while the reaper could not run.
  for (ServerConnection* connection : server.dead) delete connection;
  server.dead.clear();
  // Children are collected before containment stops.
  collect_children(&server);
  containment_stop(&server);
  remove_work_dir(&server);
  random_source_release();
  g_server = nullptr;
  // Exit status 0 only when the loop ran without failing.
  return ran ? 0 : 1;
}

}  // namespace quorl
