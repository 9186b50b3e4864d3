// The event loop of the main thread and its streams.
//
// Every descriptor the main thread waits on and every timer is a `Stream` registered with one
// `EventLoop`. The loop makes non-blocking reads and writes on a stream's behalf, waits with
// edge-triggered epoll (each descriptor is registered once, for both directions), keeps a
// deadline-sorted timer list on CLOCK_MONOTONIC, and reports each operation through exactly one
// callback, on the thread that runs the loop. A run ends when the last registered stream closes.
//
// Control flow. An operation that completes at once inside `stream_start` is not reported from
// inside `stream_start`: the loop records the stream and `stream_start` returns
// `Flow::COMPLETED`. The caller must then return at once, handing that value up unchanged, until
// it reaches the dispatcher, which calls `on_complete` before serving any other stream. Every
// callback therefore returns a `Flow`, and so does every function of an owner that may start an
// operation. The usual shape of a callback is:
//
//     Flow on_header_read(Stream* stream) {
//       auto* owner = static_cast<Owner*>(stream->owner);
//       ...                                   // use the bytes
//       stream->mode = MODE_READ;             // describe the next operation
//       int error = 0;
//       Flow flow = stream_start(stream, &error);
//       if (flow == Flow::FAILED) return owner_fail(owner, error);  // closes, reports
//       return flow;                          // PENDING or COMPLETED: nothing may follow
//     }
//
// Chains of operations that complete immediately thus run at constant stack depth, and
// `on_complete` never runs nested inside another callback. Starting a second operation after one
// has completed and before returning is a programming error: the loop prints a diagnostic and
// aborts. Failures found by `stream_start` itself (an I/O error on the first attempt) are the
// exception: they are reported to `on_error` directly, inside the call.
//
// One thread runs the loop and all callbacks; nothing here may be called from another thread.
#pragma once

#include <signal.h>

#include <cstdint>

namespace quorl {

struct EventLoop;
struct Stream;

// clang-format off
/// What an operation hands back toward the dispatcher. Returned by `stream_start`,
/// `stream_register`, every stream callback and every owner function that starts operations.
enum class [[nodiscard]] Flow : uint8_t {
  /// Nothing completed in the call: the operation waits, is queued, or was reported (on_error).
  PENDING = 0,
  /// An operation completed inside the call. Return this at once; on_complete follows.
  COMPLETED = 1,
  /// The loop's own machinery failed (clock, epoll); the error out-parameter says why. The
  /// caller treats the stream as dead: it closes it and reports. Callbacks never return it to
  /// the dispatcher (it is taken as PENDING there).
  FAILED = 2,
};
// clang-format on

/// Completion callback, called with `mode` already 0 and the stream on no list; `done` equals
/// `length` unless STREAM_ENDED is set.
using StreamCompleteFn = Flow (*)(Stream* stream);
/// Failure callback: `error` is the errno value of the failed call, or 0 when the deadline
/// passed. Called with `mode` unchanged and the stream on no list; the owner restarts or closes.
using StreamErrorFn = Flow (*)(Stream* stream, int error);

// Stream flags, set by the owner unless marked internal or "set by the loop".
/// Seek `fd` to `offset` (SEEK_SET) before each attempt, unless `offset` is -1.
constexpr uint32_t STREAM_POSITIONED = 0x01;
/// The descriptor can block and is registered with epoll (sockets, pipes, terminals). Without
/// it the descriptor is a plain file that never blocks.
constexpr uint32_t STREAM_POLLABLE = 0x02;
/// Set by the loop: the operation ended before `length` (end of file, broken pipe, a short read
/// after a hang-up or on a plain file). The owner clears it.
constexpr uint32_t STREAM_ENDED = 0x04;
/// Internal: the stream is on the timer list.
constexpr uint32_t STREAM_ON_TIMER_LIST = 0x08;
/// Internal: the stream is on the ready list.
constexpr uint32_t STREAM_ON_READY_LIST = 0x10;
/// Set by the loop when epoll reported EPOLLHUP or EPOLLRDHUP for the descriptor. The owner
/// clears it.
constexpr uint32_t STREAM_HANGUP = 0x20;
/// Internal: the stream is registered and counted by its loop (cleared by stream_close).
constexpr uint32_t STREAM_REGISTERED = 0x40;
/// The stream has no descriptor: with a timeout it is a timer, without one a deferred call.
constexpr uint32_t STREAM_NO_FD = 0x80;

// Stream modes: the low four bits name the operation, the bits above modify it.
/// Read into the buffer until `length`.
constexpr uint32_t MODE_READ = 0x01;
/// Write from the buffer until `length`.
constexpr uint32_t MODE_WRITE = 0x02;
/// Wait for the next readiness event of the descriptor (either direction), then complete; used
/// for a non-blocking connect.
constexpr uint32_t MODE_AWAIT = 0x04;
/// Set by the loop when a MODE_AWAIT operation has begun to wait; the next attempt completes.
constexpr uint32_t MODE_AWAITED = 0x08;
/// The mask of the operation bits.
constexpr uint32_t MODE_OPERATION = 0x0F;
/// A read or write that transferred at least one byte completes the operation.
constexpr uint32_t MODE_PARTIAL = 0x10;
/// stream_start only queues the stream at the head of the ready list; the dispatcher makes
/// the first attempt.
constexpr uint32_t MODE_DEFERRED = 0x20;
/// Set by the loop when the deadline passed; an owner may set it to force the next failure
/// report. A timed-out stream gets one more attempt before on_error(0).
constexpr uint32_t MODE_TIMED_OUT = 0x40;

/// One descriptor or timer registered with a loop, embedded in its owner's record; the loop
/// never allocates or frees one. Fill in the operation (buffer, length, mode, timeout,
/// callbacks) and call stream_start.
struct Stream {
  /// Set by stream_register.
  EventLoop* loop = nullptr;
  /// Timer list links, toward the latest and toward the earliest end.
  Stream* timer_prev = nullptr;
  Stream* timer_next = nullptr;
  /// Ready list links.
  Stream* ready_next = nullptr;
  Stream* ready_prev = nullptr;
  /// Failure or timeout callback.
  StreamErrorFn on_error = nullptr;
  /// For the callbacks; the loop does not touch it.
  void* owner = nullptr;
  /// Absolute deadline on CLOCK_MONOTONIC, set when the timer is armed.
  int64_t deadline_sec = 0;
  int32_t deadline_nsec = 0;
  /// The descriptor; -1 for a stream without one (and after stream_close).
  int fd = -1;
  /// STREAM_* bits.
  uint32_t flags = 0;
  /// Completion callback.
  StreamCompleteFn on_complete = nullptr;
  /// The operation transfers the bytes from `buffer + done` up to `buffer + length`.
  uint8_t* buffer = nullptr;
  /// File position for STREAM_POSITIONED; -1 means none.
  int64_t offset = -1;
  /// End of the transfer within the buffer.
  uint32_t length = 0;
  /// Bytes transferred so far; reset by stream_start; after completion, the amount moved.
  uint32_t done = 0;
  /// Relative timeout of each wait; both 0 means none.
  int32_t timeout_sec = 0;
  int32_t timeout_nsec = 0;
  /// The operation and its modifiers (MODE_*); 0 means idle.
  uint32_t mode = 0;
  /// Internal: links of the loop's list of registered streams, so that a run that fails can
  /// detach the streams it leaves behind.
  Stream* registered_prev = nullptr;
  Stream* registered_next = nullptr;
};

/// Events fetched from epoll per wait.
constexpr int EVENT_BATCH = 10;

/// The loop of one run; it lives inside event_loop_run, streams reach it through `loop`.
struct EventLoop {
  /// The stream whose operation stream_start has just completed, for the dispatcher.
  Stream* completed = nullptr;
  Stream* ready_head = nullptr;
  Stream* ready_tail = nullptr;
  /// Timer list ordered by deadline; `timer_earliest` expires next.
  Stream* timer_earliest = nullptr;
  Stream* timer_latest = nullptr;
  /// The signal mask installed while the loop waits; null keeps the thread's mask.
  const sigset_t* wait_mask = nullptr;
  /// Registered streams; the run ends when it drops to 0.
  int stream_count = 0;
  int epoll_fd = -1;
  /// Internal: every registered stream.
  Stream* registered_head = nullptr;
};

/// Runs a loop over `streams`, a null-terminated array (it may be null or empty): registers
/// each with MODE_DEFERRED added to an operation it names, then dispatches until no stream is
/// registered, waiting with `wait_mask` installed (null: the thread's own mask). True then.
/// False with `*error` set when the loop's machinery (epoll, clock) failed; streams still
/// registered are then detached from the loop but left open for their owners to close, except
/// that a failed initial registration closes the streams registered before it.
[[nodiscard]] bool event_loop_run(Stream* const* streams, const sigset_t* wait_mask, int* error);

/// Registers `stream` with `loop` (a pollable descriptor is added to epoll, edge-triggered,
/// both directions) and counts it; then, if its mode names an operation, continues as
/// stream_start. FAILED with `*error` set when epoll refused the descriptor: the stream is
/// then not counted and its descriptor stays open.
Flow stream_register(EventLoop* loop, Stream* stream, int* error);

/// Starts the operation described by `mode` on a registered stream. COMPLETED: the operation
/// has completed and the caller must return at once (see the top of this file). PENDING: it
/// waits or is queued, or a failure of the attempt was already reported to on_error. FAILED,
/// with `*error` set: the loop could not arm the timer or poll.
Flow stream_start(Stream* stream, int* error);

/// Takes the stream off every list, forgets a completion recorded for it, closes its
/// descriptor (unless STREAM_NO_FD) and uncounts it; closing the last stream ends the run. A
/// second close, or closing a stream never registered (its descriptor is still closed), leaves
/// the count alone.
void stream_close(Stream* stream);

/// One attempt at the stream's operation.
enum StepResult : int {
  STEP_DONE = 0,
  STEP_BLOCKED = 1,
  STEP_AGAIN = 2,
  /// The attempt failed; the errno value is in the error out-parameter.
  STEP_FAILED = -1,
};

/// Makes one attempt at the stream's operation; exposed for tests and the loop itself.
StepResult stream_step(Stream* stream, int* error);

}  // namespace quorl
