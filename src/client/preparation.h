// The preparation thread: everything that may block before a connection's first byte (name
// resolution, connect, starting ssh and waiting for its tunnel) runs here, one connection at a
// time; the outcome comes back to the event loop as a notice on the preparation pipe.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>

namespace quorl {

struct Connection;

/// The answer for one connection, written with one write() on the preparation pipe.
struct PreparationNotice {
  Connection* connection;
  uint32_t type;   // 0 prepared, else a failure type (PREPARE_*)
  uint32_t error;  // an error number
};

// Notice types.
constexpr uint32_t PREPARE_OK = 0;
constexpr uint32_t PREPARE_NO_MEMORY = 1;
constexpr uint32_t PREPARE_RESOLVE = 2;
constexpr uint32_t PREPARE_NO_ADDRESS = 3;
constexpr uint32_t PREPARE_SOCKET = 4;
constexpr uint32_t PREPARE_CONNECT = 5;
constexpr uint32_t PREPARE_SSH_COMMAND = 6;
constexpr uint32_t PREPARE_ERROR_PIPE = 7;
constexpr uint32_t PREPARE_OUTPUT_PIPE = 8;
constexpr uint32_t PREPARE_ERROR_PIPE_GET_FLAGS = 9;
constexpr uint32_t PREPARE_ERROR_PIPE_SET_FLAGS = 10;
constexpr uint32_t PREPARE_OPEN_MASTER = 11;
constexpr uint32_t PREPARE_GRANT_MASTER = 12;
constexpr uint32_t PREPARE_UNLOCK_MASTER = 13;
constexpr uint32_t PREPARE_OPEN_SLAVE = 14;
constexpr uint32_t PREPARE_SETUP_MASTER = 15;
constexpr uint32_t PREPARE_FORK = 16;
constexpr uint32_t PREPARE_START_SSH = 17;
constexpr uint32_t PREPARE_AGENT = 18;

/// What a failed notice is reported with, beside its type: the row of a type is at its number.
struct PrepareFailure {
  uint32_t type;
  const char* text;  // null for PREPARE_OK
};
inline constexpr PrepareFailure PREPARE_FAILURES[] = {
    {PREPARE_OK, nullptr},
    {PREPARE_NO_MEMORY, "Insufficient memory to prepare a connection"},
    {PREPARE_RESOLVE, "Cannot resolve the host name"},
    {PREPARE_NO_ADDRESS, "No suitable address reported for host name"},
    {PREPARE_SOCKET, "Cannot create a socket"},
    {PREPARE_CONNECT, "Cannot connect"},
    {PREPARE_SSH_COMMAND, "Cannot create ssh command line"},
    {PREPARE_ERROR_PIPE, "Cannot create an ssh error pipe"},
    {PREPARE_OUTPUT_PIPE, "Cannot create an ssh output pipe"},
    {PREPARE_ERROR_PIPE_GET_FLAGS, "Cannot get the flags for the ssh error pipe"},
    {PREPARE_ERROR_PIPE_SET_FLAGS, "Cannot set the flags for the ssh error pipe"},
    {PREPARE_OPEN_MASTER, "Cannot open the master ssh terminal"},
    {PREPARE_GRANT_MASTER, "Cannot grant the master ssh terminal"},
    {PREPARE_UNLOCK_MASTER, "Cannot unlock the master ssh terminal"},
    {PREPARE_OPEN_SLAVE, "Cannot open the slave ssh terminal"},
    {PREPARE_SETUP_MASTER, "Cannot setup the master ssh terminal"},
    {PREPARE_FORK, "Cannot fork ssh"},
    {PREPARE_START_SSH, "Cannot start ssh command line"},
    {PREPARE_AGENT,
     "Cannot connect directly to an agent; a connection must be made through a server"},
};
static_assert([] {
  for (uint32_t i = 0; i < std::size(PREPARE_FAILURES); ++i)
    if (PREPARE_FAILURES[i].type != i) return false;
  return true;
}());

/// The text of a failed notice of `type`; null for PREPARE_OK and a type it does not know.
constexpr const char* prepare_failure_text(uint32_t type) {
  return type < std::size(PREPARE_FAILURES) ? PREPARE_FAILURES[type].text : nullptr;
}

/// Pause between attempts to reach an ssh tunnel, and how many attempts are made.
constexpr long SSH_CONNECT_INTERVAL_NS = 10'000'000;
constexpr uint32_t SSH_CONNECT_ATTEMPTS_TERMINAL = 12000;
constexpr uint32_t SSH_CONNECT_ATTEMPTS = 1000;

/// The thread and its request list.
struct PreparationThread {
  Connection* requests = nullptr;  // newest first, linked through Connection::next
  int pipe_write = -1;             // the preparation pipe's write end (blocking)
  std::mutex mutex;
  std::condition_variable condition;
  pthread_t thread{};
  bool started = false;
};

/// An empty list for `pipe_write`.
void preparation_init(PreparationThread* thread, int pipe_write);
/// Creates the thread. False when it cannot be created.
[[nodiscard]] bool preparation_start(PreparationThread* thread);
/// Queues `connection` for preparation.
void preparation_request(PreparationThread* thread, Connection* connection);
/// Ends the thread (connections still queued get no notice), joins it, closes the pipe's
/// write end and destroys the mutex and condition. Also for a thread never started.
void preparation_stop(PreparationThread* thread);

/// Prepares one connection on the calling thread and fills `notice` (exposed for tests).
void prepare_connection(Connection* connection, PreparationNotice* notice);

}  // namespace quorl
