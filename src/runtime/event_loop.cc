#include "runtime/event_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "runtime/descriptor.h"
#include "runtime/monotonic_clock.h"

namespace quorl {

namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr int64_t NANOS_PER_MILLI = 1'000'000;
constexpr uint32_t OPERATION_BITS = MODE_READ | MODE_WRITE | MODE_AWAIT;
constexpr uint32_t HANGUP_EVENTS = EPOLLHUP | EPOLLRDHUP;

// A completion recorded by stream_start must reach the dispatcher before anything else
// happens on the loop; starting another operation first means a caller ignored COMPLETED.
void require_no_pending_completion(const EventLoop* loop, const char* operation) {
  if (loop->completed == nullptr) return;
  std::fprintf(stderr,
               "event loop misuse: %s called after an operation completed and before its "
               "caller returned to the dispatcher\n",
               operation);
  std::abort();
}

int64_t deadline_nanoseconds(const Stream* stream) {
  return stream->deadline_sec * NANOS_PER_SECOND + stream->deadline_nsec;
}

bool has_timeout(const Stream* stream) {
  return stream->timeout_sec != 0 || stream->timeout_nsec != 0;
}

// The ready list runs from ready_head to ready_tail through ready_next.
void ready_push_head(EventLoop* loop, Stream* stream) {
  if (stream->flags & STREAM_ON_READY_LIST) return;
  stream->flags |= STREAM_ON_READY_LIST;
  stream->ready_prev = nullptr;
  stream->ready_next = loop->ready_head;
  if (loop->ready_head != nullptr) {
    loop->ready_head->ready_prev = stream;
  } else {
    loop->ready_tail = stream;
  }
  loop->ready_head = stream;
}

void ready_push_tail(EventLoop* loop, Stream* stream) {
  if (stream->flags & STREAM_ON_READY_LIST) return;
  stream->flags |= STREAM_ON_READY_LIST;
  stream->ready_next = nullptr;
  stream->ready_prev = loop->ready_tail;
  if (loop->ready_tail != nullptr) {
    loop->ready_tail->ready_next = stream;
  } else {
    loop->ready_head = stream;
  }
  loop->ready_tail = stream;
}

void ready_unlink(EventLoop* loop, Stream* stream) {
  if (!(stream->flags & STREAM_ON_READY_LIST)) return;
  if (stream->ready_prev != nullptr) {
    stream->ready_prev->ready_next = stream->ready_next;
  } else {
    loop->ready_head = stream->ready_next;
  }
  if (stream->ready_next != nullptr) {
    stream->ready_next->ready_prev = stream->ready_prev;
  } else {
    loop->ready_tail = stream->ready_prev;
  }
  stream->ready_next = stream->ready_prev = nullptr;
  stream->flags &= ~STREAM_ON_READY_LIST;
}

// The timer list runs from timer_latest to timer_earliest through timer_next.
void timer_unlink(EventLoop* loop, Stream* stream) {
  if (!(stream->flags & STREAM_ON_TIMER_LIST)) return;
  if (stream->timer_next != nullptr) {
    stream->timer_next->timer_prev = stream->timer_prev;
  } else {
    loop->timer_earliest = stream->timer_prev;
  }
  if (stream->timer_prev != nullptr) {
    stream->timer_prev->timer_next = stream->timer_next;
  } else {
    loop->timer_latest = stream->timer_next;
  }
  stream->timer_next = stream->timer_prev = nullptr;
  stream->flags &= ~STREAM_ON_TIMER_LIST;
}

// Walks from the latest end past every later deadline, so equal deadlines keep arm order.
void timer_insert(EventLoop* loop, Stream* stream) {
  int64_t deadline = deadline_nanoseconds(stream);
  Stream* later = nullptr;
  Stream* current = loop->timer_latest;
  while (current != nullptr && deadline_nanoseconds(current) > deadline) {
    later = current;
    current = current->timer_next;
  }
  stream->timer_next = current;
  stream->timer_prev = later;
  if (current != nullptr) {
    current->timer_prev = stream;
  } else {
    loop->timer_earliest = stream;
  }
  if (later != nullptr) {
    later->timer_next = stream;
  } else {
    loop->timer_latest = stream;
  }
  stream->flags |= STREAM_ON_TIMER_LIST;
}

void registered_link(EventLoop* loop, Stream* stream) {
  stream->registered_prev = nullptr;
  stream->registered_next = loop->registered_head;
  if (loop->registered_head != nullptr) loop->registered_head->registered_prev = stream;
  loop->registered_head = stream;
}

void registered_unlink(EventLoop* loop, Stream* stream) {
  if (stream->registered_prev != nullptr) {
    stream->registered_prev->registered_next = stream->registered_next;
  } else {
    loop->registered_head = stream->registered_next;
  }
  if (stream->registered_next != nullptr) {
    stream->registered_next->registered_prev = stream->registered_prev;
  }
  stream->registered_prev = stream->registered_next = nullptr;
}

// Arms the deadline of the wait the stream is about to begin. A wait that has no operation
// (an idle stream, or MODE_AWAITED) or no timeout has no deadline.
bool stream_arm_timer(Stream* stream, int* error) {
  if (stream->flags & STREAM_ON_TIMER_LIST) return true;
  if (!(stream->mode & OPERATION_BITS) || !has_timeout(stream)) return true;
  int64_t now = 0;
  if (!monotonic_now(&now, error)) return false;
  int64_t deadline =
      now + static_cast<int64_t>(stream->timeout_sec) * NANOS_PER_SECOND + stream->timeout_nsec;
  if (deadline < now) deadline = now;
  stream->deadline_sec = deadline / NANOS_PER_SECOND;
  stream->deadline_nsec = static_cast<int32_t>(deadline % NANOS_PER_SECOND);
  timer_insert(stream->loop, stream);
  return true;
}

// Readiness of a stream that is waiting moves it to the head of the ready list; an idle
// stream only keeps the hang-up, and its next start attempts at once anyway.
void process_events(EventLoop* loop, const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    auto* stream = static_cast<Stream*>(events[i].data.ptr);
    if (events[i].events & HANGUP_EVENTS) stream->flags |= STREAM_HANGUP;
    if (stream->mode == 0) continue;
    timer_unlink(loop, stream);
    ready_push_head(loop, stream);
  }
}

bool poll_now(EventLoop* loop, int* error) {
  epoll_event events[EVENT_BATCH];
  int count;
  while ((count = epoll_wait(loop->epoll_fd, events, EVENT_BATCH, 0)) == -1) {
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
  process_events(loop, events, count);
  return true;
}

StepResult step_read(Stream* stream, int* error) {
  uint32_t rest = stream->length - stream->done;
  ssize_t count;
  while ((count = read(stream->fd, stream->buffer + stream->done, rest)) == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return STEP_BLOCKED;
    if (errno != EINTR) {
      *error = errno;
      return STEP_FAILED;
    }
  }
  stream->done += static_cast<uint32_t>(count);
  if (static_cast<uint32_t>(count) == rest) return STEP_DONE;
  if (count == 0 || !(stream->flags & STREAM_POLLABLE) || (stream->flags & STREAM_HANGUP)) {
    stream->flags |= STREAM_ENDED;
    return STEP_DONE;
  }
  return (stream->mode & MODE_PARTIAL) ? STEP_DONE : STEP_AGAIN;
}

StepResult step_write(Stream* stream, int* error) {
  uint32_t rest = stream->length - stream->done;
  ssize_t count;
  while ((count = write(stream->fd, stream->buffer + stream->done, rest)) == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return STEP_BLOCKED;
    if (errno == EPIPE) {
      stream->flags |= STREAM_ENDED;
      return STEP_DONE;
    }
    if (errno != EINTR) {
      *error = errno;
      return STEP_FAILED;
    }
  }
  stream->done += static_cast<uint32_t>(count);
  if (static_cast<uint32_t>(count) == rest) return STEP_DONE;
  return (stream->mode & MODE_PARTIAL) ? STEP_DONE : STEP_AGAIN;
}

// Runs every completion recorded by stream_start, one after the other at this depth, so a
// chain of immediate completions never deepens the stack.
void run_completions(EventLoop* loop) {
  while (Stream* stream = loop->completed) {
    loop->completed = nullptr;
    stream->mode = 0;
    (void)stream->on_complete(stream);
  }
}

void report_complete(EventLoop* loop, Stream* stream) {
  stream->mode = 0;
  (void)stream->on_complete(stream);
  run_completions(loop);
}

void report_error(EventLoop* loop, Stream* stream, int error) {
  (void)stream->on_error(stream, error);
  run_completions(loop);
}

// One pass over the ready list; streams queued by callbacks are served in the same pass.
bool serve_ready(EventLoop* loop, int* error) {
  while (loop->stream_count > 0 && loop->ready_head != nullptr) {
    Stream* stream = loop->ready_head;
    ready_unlink(loop, stream);
    int step_error = 0;
    StepResult result = stream_step(stream, &step_error);
    bool timed_out = (stream->mode & MODE_TIMED_OUT) != 0;
    if (result == STEP_FAILED) {
      report_error(loop, stream, step_error);
    } else if (result == STEP_DONE) {
      report_complete(loop, stream);
    } else if (timed_out) {
      report_error(loop, stream, 0);
    } else if (result == STEP_AGAIN) {
      ready_push_tail(loop, stream);
    } else if (!stream_arm_timer(stream, error)) {
      return false;
    }
  }
  return true;
}

// Milliseconds until the earliest deadline, rounded up so that a timer never fires early;
// -1 without timers.
bool wait_timeout(const EventLoop* loop, int* timeout, int* error) {
  if (loop->timer_earliest == nullptr) {
    *timeout = -1;
    return true;
  }
  int64_t now = 0;
  if (!monotonic_now(&now, error)) return false;
  int64_t remaining = deadline_nanoseconds(loop->timer_earliest) - now;
  if (remaining <= 0) {
    *timeout = 0;
  } else {
    int64_t millis = (remaining + NANOS_PER_MILLI - 1) / NANOS_PER_MILLI;
    *timeout = millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
  }
  return true;
}

// One wait. An interrupted wait returns to the dispatcher, which recomputes the timeout.
bool wait_for_events(EventLoop* loop, int timeout, int* error) {
  epoll_event events[EVENT_BATCH];
  int count = epoll_pwait(loop->epoll_fd, events, EVENT_BATCH, timeout, loop->wait_mask);
  if (count == -1) {
    if (errno == EINTR) return true;
    *error = errno;
    return false;
  }
  if (count > 0) {
    process_events(loop, events, count);
    return true;
  }
  // Only the earliest timer expires per wait; the next wait has a zero timeout for the rest.
  if (Stream* expired = loop->timer_earliest) {
    timer_unlink(loop, expired);
    expired->mode |= MODE_TIMED_OUT;
    ready_push_head(loop, expired);
  }
  return true;
}

bool dispatch(EventLoop* loop, int* error) {
  for (;;) {
    if (loop->stream_count == 0) return true;
    if (!serve_ready(loop, error)) return false;
    if (loop->stream_count == 0) return true;
    int timeout = 0;
    if (!wait_timeout(loop, &timeout, error)) return false;
    if (!wait_for_events(loop, timeout, error)) return false;
  }
}

bool create_epoll(int* epoll_fd, int* error) {
  // Created close-on-exec at once: another thread may fork at any moment.
  while ((*epoll_fd = epoll_create1(EPOLL_CLOEXEC)) == -1) {
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
  return true;
}

bool register_initial(EventLoop* loop, Stream* const* streams, int* error) {
  for (size_t i = 0; streams != nullptr && streams[i] != nullptr; ++i) {
    Stream* stream = streams[i];
    if (stream->mode & OPERATION_BITS) stream->mode |= MODE_DEFERRED;
    if (stream_register(loop, stream, error) == Flow::FAILED) {
      for (size_t j = 0; j < i; ++j) stream_close(streams[j]);
      return false;
    }
  }
  return true;
}

// After a failed run, the streams left registered must not point at the vanished loop.
void detach_streams(EventLoop* loop) {
  while (Stream* stream = loop->registered_head) {
    ready_unlink(loop, stream);
    timer_unlink(loop, stream);
    registered_unlink(loop, stream);
    stream->flags &= ~STREAM_REGISTERED;
    stream->loop = nullptr;
  }
  loop->stream_count = 0;
  loop->completed = nullptr;
}

}  // namespace

StepResult stream_step(Stream* stream, int* error) {
  if (stream->flags & STREAM_NO_FD) {
    if (has_timeout(stream)) return STEP_BLOCKED;
    stream->done = stream->length;
    return STEP_DONE;
  }
  if ((stream->flags & STREAM_POSITIONED) && stream->offset != -1) {
    while (lseek(stream->fd, stream->offset, SEEK_SET) == -1) {
      if (errno != EINTR) {
        *error = errno;
        return STEP_FAILED;
      }
    }
  }
  uint32_t operation = stream->mode & MODE_OPERATION;
  if ((operation == MODE_READ || operation == MODE_WRITE) && stream->done >= stream->length) {
    // Nothing left to move; never hand the kernel a wrapped-around count.
    stream->done = stream->length;
    return STEP_DONE;
  }
  switch (operation) {
    case MODE_READ:
      return step_read(stream, error);
    case MODE_WRITE:
      return step_write(stream, error);
    case MODE_AWAIT:
      stream->mode = MODE_AWAITED;
      return STEP_BLOCKED;
    case MODE_AWAITED:
      return STEP_DONE;
    default:
      return STEP_BLOCKED;
  }
}

Flow stream_start(Stream* stream, int* error) {
  *error = 0;
  EventLoop* loop = stream->loop;
  if (loop == nullptr || !(stream->flags & STREAM_REGISTERED)) {
    *error = EBADF;
    return Flow::FAILED;
  }
  require_no_pending_completion(loop, "stream_start");
  stream->done = 0;
  ready_unlink(loop, stream);
  timer_unlink(loop, stream);
  if (stream->mode & MODE_DEFERRED) {
    ready_push_head(loop, stream);
    return Flow::PENDING;
  }
  if ((stream->flags & STREAM_NO_FD) && !has_timeout(stream)) {
    // A deferred call waits behind every stream that is ready now.
    if (!poll_now(loop, error)) return Flow::FAILED;
    if (loop->ready_head != nullptr) {
      ready_push_tail(loop, stream);
      return Flow::PENDING;
    }
  }
  int step_error = 0;
  switch (stream_step(stream, &step_error)) {
    case STEP_FAILED:
      (void)stream->on_error(stream, step_error);
      // on_error may itself have restarted the stream into an immediate completion.
      return loop->completed != nullptr ? Flow::COMPLETED : Flow::PENDING;
    case STEP_BLOCKED:
      return stream_arm_timer(stream, error) ? Flow::PENDING : Flow::FAILED;
    case STEP_AGAIN:
      ready_push_tail(loop, stream);
      return Flow::PENDING;
    case STEP_DONE:
      break;
  }
  loop->completed = stream;
  return Flow::COMPLETED;
}

Flow stream_register(EventLoop* loop, Stream* stream, int* error) {
  *error = 0;
  require_no_pending_completion(loop, "stream_register");
  stream->loop = loop;
  if (stream->flags & STREAM_REGISTERED) {
    *error = EEXIST;
    return Flow::FAILED;
  }
  stream->flags &= ~(STREAM_ON_READY_LIST | STREAM_ON_TIMER_LIST);
  if ((stream->flags & STREAM_POLLABLE) && !(stream->flags & STREAM_NO_FD)) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.ptr = stream;
    while (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, stream->fd, &event) == -1) {
      if (errno != EINTR) {
        *error = errno;
        return Flow::FAILED;
      }
    }
  }
  stream->flags |= STREAM_REGISTERED;
  registered_link(loop, stream);
  ++loop->stream_count;
  if (stream->mode & OPERATION_BITS) return stream_start(stream, error);
  return Flow::PENDING;
}

void stream_close(Stream* stream) {
  EventLoop* loop = stream->loop;
  bool registered = loop != nullptr && (stream->flags & STREAM_REGISTERED);
  if (registered) {
    ready_unlink(loop, stream);
    timer_unlink(loop, stream);
    if (loop->completed == stream) loop->completed = nullptr;
  }
  if (!(stream->flags & STREAM_NO_FD) && stream->fd >= 0) {
    // Removed explicitly: a child forked meanwhile may hold the same open file, which would
    // keep the registration, and its events would name a stream that no longer exists.
    if (registered && (stream->flags & STREAM_POLLABLE)) {
      epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, stream->fd, nullptr);
    }
    close_descriptor(stream->fd);
    stream->fd = -1;
  }
  if (registered) {
    registered_unlink(loop, stream);
    stream->flags &= ~STREAM_REGISTERED;
    --loop->stream_count;
  }
}

bool event_loop_run(Stream* const* streams, const sigset_t* wait_mask, int* error) {
  *error = 0;
  EventLoop loop;
  loop.wait_mask = wait_mask;
  if (!create_epoll(&loop.epoll_fd, error)) return false;
  bool ok = register_initial(&loop, streams, error) && dispatch(&loop, error);
  if (!ok) detach_streams(&loop);
  close_descriptor(loop.epoll_fd);
  return ok;
}

}  // namespace quorl
