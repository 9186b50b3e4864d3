/*
 * Prepares connections on a thread of their own so that name resolution, connect and the start of
 * ssh never block the event loop. Callers push connections onto a locked list. The thread takes
 * the whole list at once and prepares each connection through prepare_connection. That call
 * chooses a direct TCP connect or an ssh tunnel by the first hop's kind. Each outcome goes back as
 * one fixed-size notice written to the preparation pipe. A static marker connection queued by
 * preparation_stop ends the loop.
 */
#include "client/preparation.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "client/ssh.h"
#include "display/prompt_relay.h"
#include "runtime/descriptor.h"
#include "runtime/terminal.h"
#include "script/machine.h"
#include "text/message.h"
#include "runtime/thread_signals.h"

namespace quorl {
namespace {

// Queued to end the thread; never a real connection.
Connection g_stop_marker;

void write_notice(PreparationThread* thread, const PreparationNotice& notice) {
  ssize_t written;
  // A notice is far smaller than PIPE_BUF, so one write puts it on the pipe whole; only an
  // interrupted write is retried.
  while ((written = write(thread->pipe_write, &notice, sizeof notice)) < 0 && errno == EINTR) {
  }
  if (written != static_cast<ssize_t>(sizeof notice)) {
    // A short write has no errno of its own, so it is reported as EIO.
    post("Cannot write to response pipe, error {0}", {int32_arg(written < 0 ? errno : EIO)});
  }
}

void set_notice(PreparationNotice* notice, uint32_t type, int error) {
  notice->type = type;
  // The field holds either an errno or, for a failed resolution, a getaddrinfo code stored in its
  // unsigned form.
  notice->error = static_cast<uint32_t>(error);
}

// The host and port to resolve. An inline machine keeps "host:port" whole as its host (and
// names itself so in logs); its connection goes to the port written after the colon.
void resolution_target(const MachinePath* hop, std::string* host, char (&port)[8]) {
  *host = hop->host;
  // Starts from the hop's port, which the host's own suffix overrides only when it is valid.
  unsigned number = hop->port;
  const size_t colon = host->find(':');
  if (colon != std::string::npos) {
    const std::string digits = host->substr(colon + 1);
    unsigned written = 0;
    // At most five digits, so the accumulated number cannot overflow before the range check. A
    // non-digit clears valid, and the value built alongside it is then ignored.
    bool valid = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      valid = valid && c >= '0' && c <= '9';
      written = written * 10 + static_cast<unsigned>(c - '0');
    }
    // For example, "build:2222" resolves "build" on port 2222. "build:0", "build:" or "build:x1"
    // keep the whole text as the host with hop->port.
    if (valid && written >= 1 && written <= 65535) {
      host->resize(colon);
      number = written;
    }
  }
  std::snprintf(port, sizeof port, "%u", number);
}

void prepare_direct(Connection* connection, PreparationNotice* notice) {
  const MachinePath* hop = connection->hops;
  std::string host;
  char port[8];
  resolution_target(hop, &host, port);
  addrinfo* results = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port, nullptr, &results);
  if (resolved != 0) {
    // EAI_SYSTEM means the cause is in errno; any other code is passed on as it is.
    set_notice(notice, PREPARE_RESOLVE, resolved == EAI_SYSTEM ? errno : resolved);
    return;
  }
  const addrinfo* chosen = nullptr;
  // With no hints getaddrinfo lists every socket type, so the first IPv4 or IPv6 TCP entry is
  // taken and the rest are ignored.
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
        entry->ai_protocol == IPPROTO_TCP) {
      chosen = entry;
      break;
    }
  }
  // The chosen address is copied into connection->address below, so a longer one is refused rather
  // than truncated.
  if (chosen == nullptr || chosen->ai_addrlen > sizeof connection->address) {
    freeaddrinfo(results);
    set_notice(notice, PREPARE_NO_ADDRESS, ENOENT);
    return;
  }
  int fd = -1;
  int error = 0;
  if (!open_socket(chosen->ai_family, SOCK_STREAM, 0, &fd, &error)) {
    freeaddrinfo(results);
    set_notice(notice, PREPARE_SOCKET, error);
    return;
  }
  int result;
  // Retried only on EINTR. EINPROGRESS leaves the connect pending, and CONN_SOCKET_OPEN is set
  // only when it completed at once.
  while ((result = connect(fd, chosen->ai_addr, chosen->ai_addrlen)) != 0 && errno == EINTR) {
  }
  if (result == 0) {
    connection->flags |= CONN_SOCKET_OPEN;
  } else if (errno != EINPROGRESS) {
    error = errno;
    close_descriptor(fd);
    freeaddrinfo(results);
    set_notice(notice, PREPARE_CONNECT, error);
    return;
  }
  // The address is kept together with the socket, whether the connect finished or is still
  // pending.
  std::memcpy(&connection->address, chosen->ai_addr, chosen->ai_addrlen);
  connection->address_length = chosen->ai_addrlen;
  connection->socket_fd.reset(fd);
  freeaddrinfo(results);
  set_notice(notice, PREPARE_OK, 0);
}

// Child side of the ssh start: only async-signal-safe calls until execve.
[[noreturn]] void run_ssh_child(int error_write, int slave, bool terminal, char** argv) {
  // Reports the errno on the close-on-exec error pipe and exits without running any atexit
  // handlers.
  auto fail = [error_write](int error) {
    (void)!write(error_write, &error, sizeof error);
    _exit(1);
  };
  // Detaches from any controlling terminal inherited from quorl before setsid makes a new session.
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  if (tty >= 0) {
    ioctl(tty, TIOCNOTTY, 0);
    close(tty);
  }
  setsid();
  if (terminal) {
    // With a terminal, the slave side becomes ssh's controlling terminal and its standard input,
    // so ssh can prompt on it.
    if (ioctl(slave, TIOCSCTTY, 0) != 0) fail(errno);
    if (dup2(slave, 0) < 0) fail(errno);
  } else {
    // Close-on-exec: only its copy as standard input may reach ssh.
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0) fail(errno);
    if (dup2(input, 0) < 0) fail(errno);
  }
  // Both of ssh's output streams go to the slave end, the pty or the output pipe, which the parent
  // reads through the master.
  if (dup2(slave, 1) < 0 || dup2(slave, 2) < 0) fail(errno);
  // This thread blocks every signal and quorl ignores SIGPIPE; both would outlive the exec and
  // leave an ssh that no hang-up or SIGTERM ends (a tunnel orphaned by a panic runs on). ssh
  // starts with the signals of a program started from a shell; quorl's own handlers go first,
  // so that nothing arriving before the exec runs them here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE}) sigaction(number, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // On success the close-on-exec error pipe closes with no bytes written, which the parent reads
  // as a started ssh.
  execve(argv[0], argv, ssh_environment());
  fail(errno);
  _exit(1);
}

// Starts ssh and waits for its tunnel; see the notice types for each failure.
void prepare_ssh(Connection* connection, PreparationNotice* notice) {
  const MachinePath* hop = connection->hops;
  int built_error = 0;
  if (!build_ssh_command(connection, hop->host, hop->port, &built_error)) {
    set_notice(notice, PREPARE_SSH_COMMAND, built_error);
    return;
  }
  // The argument vector: the command line split at every space.
  std::string words(connection->ssh_command_line);
  std::vector<char*> argv;
  for (size_t start = 0;;) {
    size_t space = words.find(' ', start);
    argv.push_back(&words[start]);
    if (space == std::string::npos) break;
    words[space] = '\0';
    start = space + 1;
  }
  argv.push_back(nullptr);

  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    set_notice(notice, PREPARE_ERROR_PIPE, errno);
    return;
  }
  UniqueFd error_read(error_pipe[0]);
  UniqueFd error_write(error_pipe[1]);
  // pipe2 already set O_CLOEXEC. This reads and sets the flag again, which must hold so that a
  // successful exec closes the child's write end.
  const int flags = fcntl(error_write.get(), F_GETFD);
  if (flags < 0) {
    set_notice(notice, PREPARE_ERROR_PIPE_GET_FLAGS, errno);
    return;
  }
  if (fcntl(error_write.get(), F_SETFD, flags | FD_CLOEXEC) != 0) {
    set_notice(notice, PREPARE_ERROR_PIPE_SET_FLAGS, errno);
    return;
  }
  // A terminal gets a pty so that ssh can ask for a password through the prompt relay; otherwise a
  // plain pipe carries its output.
  const bool terminal = terminal_type() != nullptr;
  UniqueFd master;
  UniqueFd slave;
  if (terminal) {
    master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) return set_notice(notice, PREPARE_OPEN_MASTER, errno);
    if (grantpt(master.get()) != 0) return set_notice(notice, PREPARE_GRANT_MASTER, errno);
    if (unlockpt(master.get()) != 0) return set_notice(notice, PREPARE_UNLOCK_MASTER, errno);
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0) {
      return set_notice(notice, PREPARE_OPEN_SLAVE, errno);
    }
    slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) return set_notice(notice, PREPARE_OPEN_SLAVE, errno);
  } else {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return set_notice(notice, PREPARE_OUTPUT_PIPE, errno);
    master.reset(output[0]);
    slave.reset(output[1]);
  }
  const pid_t pid = fork();
  if (pid < 0) return set_notice(notice, PREPARE_FORK, errno);
  if (pid == 0) run_ssh_child(error_write.get(), slave.get(), terminal, argv.data());
  connection->ssh_pid = pid;
  // The parent must close its copies of the write end and the slave, or the read below would never
  // see end-of-file.
  error_write.reset();
  slave.reset();
  int child_error = 0;
  ssize_t got;
  // Blocks until the child either writes an errno (exec failed) or its exec closes the pipe (0
  // bytes read).
  while ((got = read(error_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    bool reaped = false;
    int wait_error = 0;
    // The failed child is reaped at once when possible, and ssh_pid is cleared only if the wait
    // succeeded.
    if (wait_child(pid, &status, 0, &reaped, &wait_error) && reaped) connection->ssh_pid = 0;
    return set_notice(notice, PREPARE_START_SSH, child_error);
  }
  error_read.reset();
  if (!terminal) {
    int error = 0;
    if (!make_nonblocking_cloexec(master.get(), &error)) {
      (void)master.release();  // closed by the failed call
      return set_notice(notice, PREPARE_SETUP_MASTER, error);
    }
  } else {
    const int started = prompt_start(connection->ssh_command_line, master.get());
    if (started != 0) return set_notice(notice, PREPARE_SETUP_MASTER, started);
    connection->prompt_fd = master.get();
  }
  int fd = -1;
  int error = 0;
  if (!open_socket(AF_UNIX, SOCK_STREAM, 0, &fd, &error)) {
    if (terminal) connection->prompt_fd = -1;
    return set_notice(notice, PREPARE_SOCKET, error);
  }
  UniqueFd socket_fd(fd);
  // At 10 ms per attempt, the wait lasts up to 10 s, or 120 s with a terminal so a password can be
  // typed.
  const uint32_t attempts = terminal ? SSH_CONNECT_ATTEMPTS_TERMINAL : SSH_CONNECT_ATTEMPTS;
  int connect_error = ECONNREFUSED;
  bool connected = false;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    timespec pause{0, SSH_CONNECT_INTERVAL_NS};
    // Sleeps before each attempt and resumes with the remaining time when interrupted.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    // A Unix-domain socket connecting to connection->address, which must already hold the tunnel's
    // address here.
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&connection->address),
                connection->address_length) == 0) {
      connected = true;
      break;
    }
    // Keeps the errno of the latest attempt; ECONNREFUSED above is only its starting value.
    connect_error = errno;
    int status = 0;
    bool reaped = false;
    int wait_error = 0;
    // Without WNOHANG this would block, so each attempt just checks whether ssh has exited.
    if (!wait_child(pid, &status, WNOHANG, &reaped, &wait_error)) {
      post("Cannot check if the ssh process is still alive, error {0}", {int32_arg(wait_error)});
    } else if (reaped) {
      // ssh has given up (an unknown host, a refused key): no tunnel will come.
      connection->ssh_pid = 0;
      if (terminal) prompt_end(master.get());
      std::free(connection->ssh_command_line);
      connection->ssh_command_line = nullptr;
      break;
    }
  }
  // The master is kept on the connection even when no tunnel came, along with the ssh process it
  // reads from.
  connection->ssh_output = std::move(master);
  if (terminal) connection->prompt_fd = connection->ssh_output.get();
  // The error is that of the last connect attempt made.
  if (!connected) return set_notice(notice, PREPARE_CONNECT, connect_error);
  connection->flags |= CONN_SOCKET_OPEN;
  connection->socket_fd = std::move(socket_fd);
  set_notice(notice, PREPARE_OK, 0);
}

void* thread_body(void* argument) {
  auto* thread = static_cast<PreparationThread*>(argument);
  // Every signal is blocked here so that signals are delivered to other threads, and a forked ssh
  // child starts with this mask.
  block_all_signals();
  for (;;) {
    Connection* work = nullptr;
    {
      std::unique_lock<std::mutex> hold(thread->mutex);
      // Waits until the list is non-empty, then takes the whole list, so later requests start a
      // new batch.
      thread->condition.wait(hold, [thread] { return thread->requests != nullptr; });
      work = std::exchange(thread->requests, nullptr);
    }
    // The list is newest first, so a batch is prepared in the reverse of the order it was queued.
    while (work != nullptr) {
      Connection* connection = work;
      work = work->next;
      // The marker is queued last, so it heads its batch; every connection behind it was queued
      // earlier and gets no notice.
      if (connection == &g_stop_marker) return nullptr;
      connection->next = nullptr;
      PreparationNotice notice{connection, PREPARE_OK, 0};
      prepare_connection(connection, &notice);
      write_notice(thread, notice);
    }
  }
}

}  // namespace

void prepare_connection(Connection* connection, PreparationNotice* notice) {
  notice->connection = connection;
  // Only the first hop decides the method; an agent hop cannot be reached without a server in
  // front of it.
  switch (connection->hops->kind) {
    case HOP_SERVER:
      prepare_direct(connection, notice);
      return;
    case HOP_SECURE_SERVER:
      prepare_ssh(connection, notice);
      return;
    default:
      set_notice(notice, PREPARE_AGENT, 0);
      return;
  }
}

void preparation_init(PreparationThread* thread, int pipe_write) {
  thread->requests = nullptr;
  thread->pipe_write = pipe_write;
  thread->started = false;
}

bool preparation_start(PreparationThread* thread) {
  // started is set only after pthread_create succeeds, so preparation_stop joins only a thread
  // that exists.
  if (pthread_create(&thread->thread, nullptr, thread_body, thread) != 0) return false;
  thread->started = true;
  return true;
}

void preparation_request(PreparationThread* thread, Connection* connection) {
  std::lock_guard<std::mutex> hold(thread->mutex);
  // Pushes onto the head under the lock, and notifies while still holding it, so the thread cannot
  // miss the new entry.
  connection->next = thread->requests;
  thread->requests = connection;
  thread->condition.notify_one();
}

void preparation_stop(PreparationThread* thread) {
  if (thread->started) {
    // The marker ends the thread, and the join waits until it has written its last notice.
    preparation_request(thread, &g_stop_marker);
    pthread_join(thread->thread, nullptr);
    thread->started = false;
  }
  // The write end is closed even when the thread never started, and reset to -1.
  close_descriptor(thread->pipe_write);
  thread->pipe_write = -1;
}

}  // namespace quorl
