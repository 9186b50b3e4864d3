/*
 * Tests of the event loop: each test embeds streams in Actor records whose callbacks append names
 * to a shared trace, runs them through event_loop_run, and then checks the trace, the stream
 * fields and the state of the descriptors. Helpers fill in a stream as a read, a write, a timer or
 * a deferred call. Run builds the null-terminated array and installs no wait mask. Several tests
 * use tables of rows, each with fresh descriptors and actors, and rely on registration order to
 * decide which stream is served first. Clock tests swap the monotonic clock source and must put it
 * back with nullptr.
 */
#include "runtime/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/descriptor.h"
#include "runtime/monotonic_clock.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// The process ignores SIGPIPE, so that a write to a vanished reader reports EPIPE.
const bool sigpipe_ignored = [] {
  // The lambda runs during static initialization, so SIGPIPE is already ignored before any test
  // starts.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

using Trace = std::vector<std::string>;

// One stream and its owner: records each callback in the trace, then runs the test's own
// behaviour, which by default closes the stream.
struct Actor {
  // Points stream.owner at this Actor so the static callbacks can recover it. The loop holds
  // pointers into this object, which is why copying is deleted below.
  Actor(std::string actor_name, Trace* actor_trace)
      : name(std::move(actor_name)), trace(actor_trace) {
    stream.owner = this;
    stream.on_complete = on_complete;
    stream.on_error = on_error;
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Without a complete hook, the default closes the stream and returns PENDING; closing the last
  // registered stream ends the run.
  static Flow on_complete(Stream* stream) {
    auto* actor = static_cast<Actor*>(stream->owner);
    actor->trace->push_back(actor->name);
    if (actor->complete) return actor->complete(*actor);
    stream_close(stream);
    return Flow::PENDING;
  }
  // Error 0 means the deadline passed and is traced as "name:timeout"; any other errno value is
  // traced as "name:error N" in decimal.
  static Flow on_error(Stream* stream, int error) {
    auto* actor = static_cast<Actor*>(stream->owner);
    actor->trace->push_back(actor->name +
                            (error == 0 ? ":timeout" : ":error " + std::to_string(error)));
    if (actor->fail) return actor->fail(*actor, error);
    stream_close(stream);
    return Flow::PENDING;
  }

  std::string name;
  Trace* trace;
  // The loop keeps pointers to this stream, so the Actor must outlive the run that registered it.
  Stream stream;
  // Backs stream.buffer. Replacing or resizing this vector after set_read or set_write may
  // reallocate it and leave stream.buffer pointing at old storage.
  std::vector<uint8_t> bytes;
  // Optional hooks. An empty one falls back to closing the stream in on_complete and on_error.
  std::function<Flow(Actor&)> complete;
  std::function<Flow(Actor&, int)> fail;
};

// Flags FAILED as a test failure but still returns the flow, so a callback can hand COMPLETED up
// unchanged as the loop requires.
Flow start(Actor& actor) {
  int error = 0;
  Flow flow = stream_start(&actor.stream, &error);
  EXPECT_NE(flow, Flow::FAILED) << actor.name << " error " << error;
  return flow;
}

// Registers from inside a run. The EventLoop exists only within event_loop_run, so callers reach
// it through an already registered stream's loop pointer.
Flow enrol(EventLoop* loop, Actor& actor) {
  int error = 0;
  Flow flow = stream_register(loop, &actor.stream, &error);
  EXPECT_NE(flow, Flow::FAILED) << actor.name << " error " << error;
  return flow;
}

// PENDING is what a callback returns when it started no operation.
Flow close_actor(Actor& actor) {
  stream_close(&actor.stream);
  return Flow::PENDING;
}

// Zero-fills a buffer of `length` bytes. Flags are left alone, so callers add STREAM_POLLABLE or
// STREAM_POSITIONED afterwards. `done` is not touched here because stream_start resets it.
void set_read(Actor& actor, int fd, uint32_t length, uint32_t mode = MODE_READ) {
  actor.bytes.assign(length, 0);
  actor.stream.fd = fd;
  actor.stream.buffer = actor.bytes.data();
  actor.stream.length = length;
  actor.stream.mode = mode;
}

// Takes the data by move. The length comes from its size, and the buffer points into actor.bytes.
void set_write(Actor& actor, int fd, std::vector<uint8_t> data, uint32_t mode = MODE_WRITE) {
  actor.bytes = std::move(data);
  actor.stream.fd = fd;
  actor.stream.buffer = actor.bytes.data();
  actor.stream.length = static_cast<uint32_t>(actor.bytes.size());
  actor.stream.mode = mode;
}

// A timer: no descriptor, a timeout, and an operation to wait for.
void set_timer(Actor& actor, int milliseconds) {
  // This overwrites every earlier flag, leaving STREAM_NO_FD as the only one set.
  actor.stream.flags = STREAM_NO_FD;
  actor.stream.fd = -1;
  // Splits milliseconds into the two fields. For example, 1500 gives timeout_sec 1 and
  // timeout_nsec 500'000'000.
  actor.stream.timeout_sec = milliseconds / 1000;
  actor.stream.timeout_nsec = (milliseconds % 1000) * 1'000'000;
  // The mode only has to name an operation so that the timer is armed. The tests observe its
  // expiry as on_error with 0.
  actor.stream.mode = MODE_READ;
}

// A deferred call: no descriptor and no timeout.
void set_call(Actor& actor) {
  // With both timeout fields still 0, a descriptorless stream is a deferred call, which the tests
  // observe through on_complete.
  actor.stream.flags = STREAM_NO_FD;
  actor.stream.fd = -1;
  actor.stream.mode = MODE_READ;
}

// Appends the terminating nullptr and passes a null wait mask, so the thread's own signal mask
// stays in force while the loop waits.
bool run(const std::vector<Actor*>& actors, int* error) {
  std::vector<Stream*> streams;
  for (Actor* actor : actors) streams.push_back(&actor->stream);
  streams.push_back(nullptr);
  return event_loop_run(streams.data(), nullptr, error);
}

void run_ok(const std::vector<Actor*>& actors) {
  // Starts at -1, so the check that it ends at 0 shows the run itself cleared it on success.
  int error = -1;
  EXPECT_TRUE(run(actors, &error)) << "error " << error;
  EXPECT_EQ(error, 0);
}

// For a pipe, `a` is the read end and `b` the write end.
struct Pair {
  int a = -1;
  int b = -1;
};

Pair make_pipe() {
  int fds[2];
  // Non-blocking ends make an attempt that finds nothing return at once instead of blocking the
  // single loop thread.
  EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

Pair make_socketpair(int type = SOCK_STREAM) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Produces deterministic pseudo-random bytes by stepping a linear congruential state and keeping
// bits 16 to 23. Different seeds give different contents for streams tested side by side.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> data(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : data) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return data;
}

void write_all(int fd, const std::vector<uint8_t>& data) {
  // A single write must move everything. Callers therefore pass amounts small enough to fit a
  // socket or pipe buffer at once.
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// F_GETFD fails on a descriptor number that is not open.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Every test gets a watchdog: a run that fails to end would otherwise hang the suite.
class EventLoopTest : public ::testing::Test {
 protected:
  // If a run never ends, the unhandled SIGALRM terminates the process after 60 seconds. TearDown
  // cancels the alarm.
  void SetUp() override { alarm(60); }
  void TearDown() override { alarm(0); }
  Trace trace;
};

// Both a null array and an array holding only the terminator must return true at once.
TEST_F(EventLoopTest, RunWithoutStreamsReturnsAtOnce) {
  int error = -1;
  EXPECT_TRUE(event_loop_run(nullptr, nullptr, &error));
  EXPECT_EQ(error, 0);
  Stream* none[] = {nullptr};
  EXPECT_TRUE(event_loop_run(none, nullptr, &error));
}

TEST_F(EventLoopTest, ReadEndsAtEndOfInput) {
  enum Source { PIPE, PIPE_CLOSED_WHILE_WAITING, SOCKET_SHUT_DOWN, FILE };
  struct Row {
    const char* name;
    Source source;
    size_t sent;
    uint32_t length;
    bool ended;
  };
  // "ended" is expected false only where exactly `length` bytes arrive. Every shorter input must
  // complete with STREAM_ENDED rather than go to on_error.
  const Row rows[] = {
      {"empty pipe", PIPE, 0, 64, true},
      {"short pipe", PIPE, 10, 64, true},
      {"exact pipe", PIPE, 64, 64, false},
      {"writer leaves while reader waits", PIPE_CLOSED_WHILE_WAITING, 10, 64, true},
      {"nothing before writer leaves", PIPE_CLOSED_WHILE_WAITING, 0, 64, true},
      {"socket peer shuts down", SOCKET_SHUT_DOWN, 10, 64, true},
      {"short file", FILE, 10, 64, true},
      {"empty file", FILE, 0, 64, true},
      {"exact file", FILE, 64, 64, false},
  };
  test::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    std::vector<uint8_t> sent = pattern(row.sent);
    Actor reader("reader", &trace);
    Actor writer("writer", &trace);
    std::vector<Actor*> actors;
    Pair pair;
    if (row.source == FILE) {
      // A regular file gets no STREAM_POLLABLE flag, so it is read as a plain file and a short
      // read completes as ended.
      std::string path = dir / "input";
      int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      write_all(out, sent);
      close(out);
      // The reader's default completion closes this descriptor through stream_close.
      set_read(reader, open(path.c_str(), O_RDONLY | O_CLOEXEC), row.length);
    } else {
      pair = row.source == SOCKET_SHUT_DOWN ? make_socketpair() : make_pipe();
      set_read(reader, pair.a, row.length);
      reader.stream.flags = STREAM_POLLABLE;
      if (row.source == PIPE_CLOSED_WHILE_WAITING) {
        // The writer's default completion closes pair.b while the reader is blocked. The reader
        // therefore learns of end of input from a hang-up during its wait.
        set_write(writer, pair.b, sent);
        writer.stream.flags = STREAM_POLLABLE;
        actors.push_back(&writer);  // registered first, so served after the reader blocked
      } else {
        write_all(pair.b, sent);
        if (row.source == SOCKET_SHUT_DOWN) {
          // Shutting down only the sending side ends the reader's input while the socket stays
          // open. Its close is put off until the reader's completion.
          shutdown(pair.b, SHUT_WR);
          reader.complete = [&](Actor& actor) {
            close(pair.b);
            return close_actor(actor);
          };
        } else {
          // Closing the write end before the run leaves the reader the buffered bytes followed by
          // end of file.
          close(pair.b);
        }
      }
    }
    actors.push_back(&reader);
    run_ok(actors);
    EXPECT_EQ(trace.back(), "reader");
    EXPECT_EQ(reader.stream.done, row.sent);
    EXPECT_EQ((reader.stream.flags & STREAM_ENDED) != 0, row.ended);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), reader.bytes.begin()));
    // A completed operation leaves the stream idle.
    EXPECT_EQ(reader.stream.mode, 0u);
  }
}

TEST_F(EventLoopTest, WriteToVanishedReaderCompletesAsEnded) {
  enum Peer { SOCKET_GONE, PIPE_GONE, SOCKET_LEAVES_WHILE_WRITER_WAITS };
  struct Row {
    const char* name;
    Peer peer;
    size_t size;
  };
  // The third row's 8 MiB exceeds what the socket can buffer, so the writer must block before the
  // peer leaves.
  const Row rows[] = {
      {"socket peer closed", SOCKET_GONE, 4096},
      {"pipe reader closed", PIPE_GONE, 4096},
      {"socket peer leaves while the writer waits", SOCKET_LEAVES_WHILE_WRITER_WAITS, 8 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    Pair pair = row.peer == PIPE_GONE ? make_pipe() : make_socketpair();
    int write_end = row.peer == PIPE_GONE ? pair.b : pair.a;
    int read_end = row.peer == PIPE_GONE ? pair.a : pair.b;
    Actor writer("writer", &trace);
    set_write(writer, write_end, pattern(row.size));
    writer.stream.flags = STREAM_POLLABLE;
    Actor peer("peer", &trace);
    std::vector<Actor*> actors;
    if (row.peer == SOCKET_LEAVES_WHILE_WRITER_WAITS) {
      // The peer's partial read completes after its first chunk, and its default completion closes
      // read_end while the writer is waiting.
      set_read(peer, read_end, 1024, MODE_READ | MODE_PARTIAL);
      peer.stream.flags = STREAM_POLLABLE;
      actors = {&peer, &writer};  // the writer fills the socket and waits first
    } else {
      // With the read end gone before the run, the first write fails with EPIPE. That failure must
      // surface as an ended completion, not as on_error.
      close(read_end);
      actors = {&writer};
    }
    run_ok(actors);
    EXPECT_EQ(trace.back(), "writer");
    EXPECT_TRUE(writer.stream.flags & STREAM_ENDED);
    EXPECT_LT(writer.stream.done, writer.stream.length);
    if (row.peer == SOCKET_LEAVES_WHILE_WRITER_WAITS) {
      EXPECT_GT(writer.stream.done, 0u);
    }
  }
}

TEST_F(EventLoopTest, PartialModeCompletesAfterTheFirstChunk) {
  struct Row {
    const char* name;
    uint32_t mode;
    size_t later;  // bytes a writer in the loop sends after the first 100
    uint32_t expected_done;
  };
  // In the second row, 100 bytes are written before the run and the in-loop writer sends 3996
  // more, which exactly fills the 4096-byte buffer.
  const Row rows[] = {
      {"partial read", MODE_READ | MODE_PARTIAL, 0, 100},
      {"whole read waits for the rest", MODE_READ, 3996, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    Pair pair = make_socketpair();
    std::vector<uint8_t> data = pattern(100 + row.later);
    write_all(pair.b, std::vector<uint8_t>(data.begin(), data.begin() + 100));
    Actor reader("reader", &trace);
    set_read(reader, pair.a, 4096, row.mode);
    reader.stream.flags = STREAM_POLLABLE;
    Actor writer("writer", &trace);
    set_write(writer, pair.b, std::vector<uint8_t>(data.begin() + 100, data.end()));
    writer.stream.flags = STREAM_POLLABLE;
    // Returning PENDING without closing keeps the writer registered, so the run cannot end before
    // the reader does.
    writer.complete = [](Actor&) { return Flow::PENDING; };  // stays open until the reader ends
    reader.complete = [&](Actor& actor) {
      // In the first row the writer was never registered. Closing it still closes pair.b and
      // leaves the loop's count alone.
      stream_close(&writer.stream);
      return close_actor(actor);
    };
    std::vector<Actor*> actors = {&reader};
    // The reader, registered last, is served first: it takes the first 100 bytes and blocks before
    // the writer sends the rest.
    if (row.later > 0) actors = {&writer, &reader};
    run_ok(actors);
    EXPECT_EQ(trace.back(), "reader");
    EXPECT_EQ(reader.stream.done, row.expected_done);
    EXPECT_FALSE(reader.stream.flags & STREAM_ENDED);
    // Only the first expected_done bytes are compared; the rest of the buffer stays zero.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + row.expected_done, reader.bytes.begin()));
  }
}

TEST_F(EventLoopTest, PartialWriteCompletesWithWhatFitted) {
  Pair pair = make_socketpair();
  Actor writer("writer", &trace);
  // Nobody reads pair.b, so the 8 MiB write stalls once the socket buffer is full. MODE_PARTIAL
  // then completes it with what fitted.
  set_write(writer, pair.a, pattern(8 << 20), MODE_WRITE | MODE_PARTIAL);
  writer.stream.flags = STREAM_POLLABLE;
  run_ok({&writer});
  EXPECT_GT(writer.stream.done, 0u);
  EXPECT_LT(writer.stream.done, writer.stream.length);
  EXPECT_FALSE(writer.stream.flags & STREAM_ENDED);
  close(pair.b);
}

TEST_F(EventLoopTest, BusyStreamsTakeTurns) {
  // Each datagram is one read, so each attempt moves one chunk and then yields.
  constexpr int CHUNKS = 8;
  constexpr uint32_t CHUNK = 16;
  Pair first = make_socketpair(SOCK_DGRAM);
  Pair second = make_socketpair(SOCK_DGRAM);
  for (int i = 0; i < CHUNKS; ++i) {
    write_all(first.b, pattern(CHUNK, 1));
    write_all(second.b, pattern(CHUNK, 2));
  }
  Actor a("a", &trace);
  Actor b("b", &trace);
  uint32_t other_done_at_first_completion = 0;
  // Both actors are set up the same way: each reads all CHUNKS * CHUNK bytes from its own socket
  // and looks at the other when it completes.
  for (auto [actor, other, fd] : {std::tuple{&a, &b, first.a}, std::tuple{&b, &a, second.a}}) {
    set_read(*actor, fd, CHUNKS * CHUNK);
    actor->stream.flags = STREAM_POLLABLE;
    // The init-capture copies the pointer, because `other` is a structured binding that changes
    // with each iteration.
    actor->complete = [&, other = other](Actor& self) {
      // trace.size() is 1 only inside the first completion, since on_complete appends the name
      // before calling this hook.
      if (trace.size() == 1) other_done_at_first_completion = other->stream.done;
      return close_actor(self);
    };
  }
  run_ok({&a, &b});
  ASSERT_EQ(trace.size(), 2u);
  // With 8 chunks of 16 bytes, the first reader completes at 128 bytes. The other must already
  // have at least 112, which shows the loop alternated between them instead of draining one.
  EXPECT_GE(other_done_at_first_completion, (CHUNKS - 1) * CHUNK);
  close(first.b);
  close(second.b);
}

// Reports success with a fixed time of 5000 seconds, so every deadline is that time plus the
// timeout.
int frozen_clock(timespec* now) {
  now->tv_sec = 5000;
  now->tv_nsec = 0;
  return 0;
}

// Fails the way a clock call does, setting errno to EINVAL. The tests expect that value to reach
// the error out-parameters.
int broken_clock(timespec*) {
  errno = EINVAL;
  return -1;
}

struct ClockGuard {
  // The destructor resets the source with nullptr, the same call the broken-clock test makes after
  // its run, even when a test body returns early.
  explicit ClockGuard(MonotonicClockSource source) { set_monotonic_clock_source(source); }
  ~ClockGuard() { set_monotonic_clock_source(nullptr); }
};

TEST_F(EventLoopTest, TimersExpireByDeadlineThenArmOrderOnePerWait) {
  // The clock stands still, so equal timeouts give equal deadlines.
  ClockGuard clock(frozen_clock);
  struct Row {
    std::vector<int> milliseconds;  // in arm order: timer a, b, c, ...
    Trace expected;
  };
  // Equal timeouts expire in arm order; otherwise the shorter deadline goes first. In the third
  // row, b and d (1 ms, in that arm order) come before a and c (2 ms, in that arm order).
  const Row rows[] = {
      {{1, 1, 1}, {"a:timeout", "probe", "b:timeout", "probe", "c:timeout", "probe"}},
      {{3, 1, 2}, {"b:timeout", "probe", "c:timeout", "probe", "a:timeout", "probe"}},
      {{2, 1, 2, 1},
       {"b:timeout", "probe", "d:timeout", "probe", "a:timeout", "probe", "c:timeout", "probe"}},
  };
  for (const Row& row : rows) {
    trace.clear();
    // The Actors are held through unique_ptr because Actor can be neither copied nor moved, and
    // the loop keeps pointers to each stream.
    std::vector<std::unique_ptr<Actor>> timers;
    Actor starter("start", &trace);
    Actor probe("probe", &trace);
    set_call(starter);
    // Counts the timers not yet expired; the probe closes itself only when this reaches 0.
    int remaining = static_cast<int>(row.milliseconds.size());
    for (size_t i = 0; i < row.milliseconds.size(); ++i) {
      timers.push_back(std::make_unique<Actor>(std::string(1, static_cast<char>('a' + i)), &trace));
      set_timer(*timers.back(), row.milliseconds[i]);
      // After each expiry a deferred call shows whether another timer is already queued.
      timers.back()->fail = [&](Actor& self, int) {
        stream_close(&self.stream);
        --remaining;
        // Completion reset the probe's mode to 0, so it is set again before each start.
        probe.stream.mode = MODE_READ;
        // The flow from start, possibly COMPLETED, is passed straight up to the dispatcher as the
        // contract requires.
        return start(probe);
      };
    }
    set_call(probe);
    // Mode 0 means registering the probe starts nothing. The probe stays registered but idle,
    // keeping the run alive between expiries.
    probe.stream.mode = 0;
    probe.complete = [&](Actor& self) {
      return remaining == 0 ? close_actor(self) : Flow::PENDING;
    };
    starter.complete = [&](Actor& self) {
      // The probe and timers are registered from a callback, because only there does the loop
      // exist to register them with.
      EXPECT_EQ(enrol(self.stream.loop, probe), Flow::PENDING);
      for (auto& timer : timers) EXPECT_EQ(enrol(self.stream.loop, *timer), Flow::PENDING);
      return close_actor(self);
    };
    run_ok({&starter});
    // Drops the starter's own entry so each row compares only the timer and probe order.
    trace.erase(trace.begin());  // "start"
    EXPECT_EQ(trace, row.expected);
  }
}

TEST_F(EventLoopTest, TimedOutStreamGetsOneMoreAttempt) {
  struct Row {
    const char* name;
    bool data_arrives;
    Trace expected;
  };
  const Row rows[] = {
      {"data arrives unannounced before the deadline", true, {"switch:timeout", "reader"}},
      {"nothing arrives", false, {"switch:timeout", "reader:timeout"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    Pair watched = make_pipe();
    Pair silent = make_pipe();
    Actor reader("reader", &trace);
    // The 4-byte read on the watched pipe, with a 200 ms timeout, waits because nothing is ever
    // written to watched.b.
    set_read(reader, watched.a, 4);
    reader.stream.flags = STREAM_POLLABLE;
    reader.stream.timeout_nsec = 200'000'000;
    // Swaps the reader's descriptor for a pipe epoll does not know, so that data written there
    // raises no event: only the attempt after the deadline can find it.
    Actor swap("switch", &trace);
    set_timer(swap, 1);
    swap.fail = [&](Actor& self, int) {
      // dup2 makes the reader's descriptor number refer to the silent pipe. Data written there
      // raises no epoll event for the reader.
      EXPECT_NE(dup2(silent.a, reader.stream.fd), -1);
      if (row.data_arrives) write_all(silent.b, {1, 2, 3, 4});
      return close_actor(self);
    };
    // The reader, registered last, is served first and blocks; then the 1 ms switch timer expires.
    run_ok({&swap, &reader});
    EXPECT_EQ(trace, row.expected);
    // A completion clears the mode entirely. A timeout report leaves the mode unchanged, so
    // MODE_TIMED_OUT is still visible.
    EXPECT_EQ((reader.stream.mode & MODE_TIMED_OUT) != 0, !row.data_arrives);
    close(watched.b);
    close(silent.a);
    close(silent.b);
  }
}

TEST_F(EventLoopTest, DeferredCallWaitsBehindReadyStreams) {
  enum Situation { QUEUED_STREAM, UNCOLLECTED_READINESS, NOTHING_READY };
  struct Row {
    const char* name;
    Situation situation;
    Trace expected;
    Flow expected_start;
  };
  // In the first two rows the call must run after the ready stream, and registering it returns
  // PENDING. With nothing ready, the call completes inside registration, so the call runs before
  // other, whose byte is written only by the call.
  const Row rows[] = {
      {"a stream on the ready list", QUEUED_STREAM, {"start", "other", "call"}, Flow::PENDING},
      {"readiness epoll has not reported yet",
       UNCOLLECTED_READINESS,
       {"start:timeout", "other", "call"},
       Flow::PENDING},
      {"nothing ready", NOTHING_READY, {"start:timeout", "call", "other"}, Flow::COMPLETED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    Pair pair = make_socketpair();
    Actor other("other", &trace);
    set_read(other, pair.a, 1);
    other.stream.flags = STREAM_POLLABLE;
    Actor call("call", &trace);
    set_call(call);
    call.stream.mode = 0;
    Actor starter("start", &trace);
    // Starts at FAILED, so a row in which the enrolment never ran fails its check.
    Flow started = Flow::FAILED;
    auto start_call = [&](Actor& self) {
      // Closing the starter first does not end the run, because `other` is still registered.
      stream_close(&self.stream);
      if (row.situation != NOTHING_READY) write_all(pair.b, {7});
      call.stream.mode = MODE_READ;
      started = enrol(self.stream.loop, call);
      // Returning the flow of the enrolment hands a COMPLETED result up to the dispatcher
      // unchanged.
      return started;
    };
    call.complete = [&](Actor& self) {
      if (row.situation == NOTHING_READY) write_all(pair.b, {7});
      return close_actor(self);
    };
    // In the first row the starter is a deferred call served before `other` gets its first
    // attempt. In the other rows it is a timer, which expires after `other` has already blocked.
    if (row.situation == QUEUED_STREAM) {
      set_call(starter);
      starter.complete = start_call;
    } else {
      set_timer(starter, 1);
      starter.fail = [&](Actor& self, int) { return start_call(self); };
    }
    run_ok({&other, &starter});
    EXPECT_EQ(trace, row.expected);
    EXPECT_EQ(started, row.expected_start);
    close(pair.b);
  }
}

TEST_F(EventLoopTest, StreamClosedWhileQueuedIsNeverServed) {
  Pair pair = make_pipe();
  write_all(pair.b, {1, 2, 3});
  Actor queued("queued", &trace);
  set_read(queued, pair.a, 3);
  queued.stream.flags = STREAM_POLLABLE;
  Actor closer("closer", &trace);
  set_call(closer);
  // Both streams start deferred and queued. The closer, served first, finds the reader still on
  // the ready list and closes it there.
  closer.complete = [&](Actor& self) {
    EXPECT_TRUE(queued.stream.flags & STREAM_ON_READY_LIST);
    stream_close(&queued.stream);
    return close_actor(self);
  };
  run_ok({&queued, &closer});  // the closer, registered last, is served first
  EXPECT_EQ(trace, Trace{"closer"});
  EXPECT_EQ(queued.stream.fd, -1);
  // Closing clears the descriptor, the ready-list link and the registration, so the dispatcher
  // never serves the reader.
  EXPECT_FALSE(queued.stream.flags & (STREAM_ON_READY_LIST | STREAM_REGISTERED));
  close(pair.b);
}

TEST_F(EventLoopTest, RunEndsOnTheLastClose) {
  // In every row a stream still waits forever on an idle pipe until the last callback closes
  // it; the run must end there instead of waiting.
  enum Where { ON_COMPLETE, ON_ERROR, CHAINED_COMPLETION };
  struct Row {
    const char* name;
    Where where;
    Trace expected;
  };
  const Row rows[] = {
      {"in on_complete", ON_COMPLETE, {"last"}},
      {"in on_error", ON_ERROR, {"last:timeout"}},
      {"in a completion chained from on_complete", CHAINED_COMPLETION, {"last", "last"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    Pair pair = make_pipe();
    Actor waiting("waiting", &trace);
    set_read(waiting, pair.a, 1);
    waiting.stream.flags = STREAM_POLLABLE;
    Actor last("last", &trace);
    auto finish = [&](Actor& self) {
      stream_close(&waiting.stream);
      return close_actor(self);
    };
    // The timer row checks closing from on_error. The other rows use a deferred call.
    if (row.where == ON_ERROR) {
      set_timer(last, 1);
      last.fail = [&](Actor& self, int) { return finish(self); };
    } else {
      set_call(last);
      int calls = 0;
      // `calls` is copied into the lambda and made mutable, so the count lives in the stored
      // function object across invocations.
      last.complete = [&, calls](Actor& self) mutable {
        if (row.where == CHAINED_COMPLETION && ++calls == 1) {
          self.stream.mode = MODE_READ;
          // A descriptorless stream without a timeout completes at once, so on_complete runs a
          // second time. That gives the trace two "last" entries.
          return start(self);
        }
        return finish(self);
      };
    }
    // `waiting`, registered last, is served first and blocks on the idle pipe before `last` runs.
    run_ok({&last, &waiting});
    EXPECT_EQ(trace, row.expected);
    close(pair.b);
  }
}

TEST_F(EventLoopTest, MillionImmediateCompletionsRunInBoundedStack) {
  constexpr int CHAIN = 1'000'000;
  Actor zero("zero", &trace);
  Actor null("null", &trace);
  // /dev/zero reads and /dev/null writes are plain descriptors that always finish at once, so each
  // start in the chain completes immediately.
  set_read(zero, open("/dev/zero", O_RDONLY | O_CLOEXEC), 8);
  set_write(null, open("/dev/null", O_WRONLY | O_CLOEXEC), pattern(8));
  // Only zero starts when the run begins; the null stream waits idle until the chain starts it.
  null.stream.mode = 0;
  int completions = 0;
  uintptr_t lowest = UINTPTR_MAX;
  uintptr_t highest = 0;
  // The two streams hand the chain to each other; every start completes at once.
  auto next = [&](Actor& self, Actor& other, uint32_t mode) {
    // The address of a local marks the stack depth of each completion, and lowest and highest
    // record the range reached.
    int marker = 0;
    auto here = reinterpret_cast<uintptr_t>(&marker);
    lowest = std::min(lowest, here);
    highest = std::max(highest, here);
    // Clearing the trace on every turn keeps it from growing to a million entries.
    trace.clear();
    if (++completions == CHAIN) {
      stream_close(&other.stream);
      return close_actor(self);
    }
    other.stream.mode = mode;
    Flow flow = start(other);
    EXPECT_EQ(flow, Flow::COMPLETED);
    return flow;
  };
  zero.complete = [&](Actor& self) { return next(self, null, MODE_WRITE); };
  null.complete = [&](Actor& self) { return next(self, zero, MODE_READ); };
  run_ok({&null, &zero});
  EXPECT_EQ(completions, CHAIN);
  // A spread under 4096 bytes across a million completions shows that completions ran one after
  // another from the dispatcher, not nested inside each other.
  EXPECT_LT(highest - lowest, 4096u);
}

// Starts a second operation after the first completed at once, instead of returning.
void run_with_unreturned_completion() {
  // A local trace is used because EXPECT_DEATH runs this function in a child process.
  Trace local;
  Actor first("first", &local);
  Actor second("second", &local);
  set_read(first, open("/dev/zero", O_RDONLY | O_CLOEXEC), 8);
  // Both readers are registered idle, with mode 0, so that the starter can start them one after
  // the other.
  first.stream.mode = 0;
  set_read(second, open("/dev/zero", O_RDONLY | O_CLOEXEC), 8);
  second.stream.mode = 0;
  Actor starter("starter", &local);
  set_call(starter);
  starter.complete = [&](Actor& self) {
    EXPECT_EQ(enrol(self.stream.loop, first), Flow::PENDING);
    EXPECT_EQ(enrol(self.stream.loop, second), Flow::PENDING);
    first.stream.mode = MODE_READ;
    second.stream.mode = MODE_READ;
    (void)start(first);
    return start(second);
  };
  int error = 0;
  (void)run({&starter}, &error);
}

TEST_F(EventLoopTest, StartingAfterAnUnreturnedCompletionAborts) {
  // The expected text is matched as a regular expression against the child's error output.
  EXPECT_DEATH(run_with_unreturned_completion(),
               "event loop misuse: stream_start called after an operation completed");
}

TEST_F(EventLoopTest, AttemptFailuresGoToOnError) {
  test::TempDir dir;
  std::string path = dir / "file";
  struct Row {
    const char* name;
    bool from_callback;
    Trace expected;
  };
  // Reading a descriptor opened write-only fails. In the first row the dispatcher's deferred
  // attempt reports it. In the second row the error is reported inside enrol, before "after start"
  // is traced, and enrol still returns PENDING.
  const Row rows[] = {
      {"first attempt by the dispatcher", false, {"reader:error 9"}},
      {"first attempt inside stream_start", true, {"starter", "reader:error 9", "after start"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    trace.clear();
    Actor reader("reader", &trace);
    set_read(reader, open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 8);
    Actor starter("starter", &trace);
    set_call(starter);
    starter.complete = [&](Actor& self) {
      Flow flow = enrol(self.stream.loop, reader);
      trace.push_back("after start");
      EXPECT_EQ(flow, Flow::PENDING);
      return close_actor(self);
    };
    if (row.from_callback) {
      reader.stream.mode = MODE_READ;
      run_ok({&starter});
    } else {
      run_ok({&reader});
    }
    EXPECT_EQ(trace, row.expected);
    EXPECT_EQ(reader.stream.mode & MODE_OPERATION, MODE_READ);  // unchanged for on_error
  }
}

TEST_F(EventLoopTest, PositionedStreamsSeekBeforeEachAttempt) {
  test::TempDir dir;
  std::string path = dir / "file";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The shared descriptor's position is 10 after this write, so reads and writes that ignored the
  // offset would land at end of file.
  write_all(fd, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  Actor writer("writer", &trace);
  set_write(writer, fd, {'a', 'b'});
  writer.stream.flags = STREAM_POSITIONED;
  // Writing "ab" at offset 2 turns "0123456789" into "01ab456789". Reading 4 bytes from offset 1
  // then gives "1ab4".
  writer.stream.offset = 2;
  Actor reader("reader", &trace);
  set_read(reader, fd, 4);
  reader.stream.flags = STREAM_POSITIONED;
  reader.stream.offset = 1;
  reader.stream.mode = 0;
  writer.complete = [&](Actor& self) {
    reader.stream.mode = MODE_READ;
    // The reader gets its own descriptor because closing the writer closes `fd`.
    reader.stream.fd = dup(fd);  // the writer closes its own
    Flow flow = enrol(self.stream.loop, reader);
    // The writer closes only after the reader is registered, so the count never reaches 0 in
    // between.
    stream_close(&self.stream);
    return flow;
  };
  run_ok({&writer});
  EXPECT_EQ(std::string(reader.bytes.begin(), reader.bytes.end()), "1ab4");
}

TEST_F(EventLoopTest, AwaitCompletesWhenAConnectionIsMade) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 from the zeroed address lets the kernel choose a port, and getsockname writes the
  // chosen one back into `address`.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int fd = -1;
  int error = 0;
  ASSERT_TRUE(open_socket(AF_INET, SOCK_STREAM, 0, &fd, &error));
  int result = connect(fd, reinterpret_cast<sockaddr*>(&address), size);
  // A connect that cannot finish at once reports EINPROGRESS.
  ASSERT_TRUE(result == 0 || errno == EINPROGRESS);
  Actor connecting("connect", &trace);
  connecting.stream.fd = fd;
  connecting.stream.flags = STREAM_POLLABLE;
  // MODE_AWAIT completes on the socket's next readiness event. The callback then reads SO_ERROR,
  // where 0 means the connection was made.
  connecting.stream.mode = MODE_AWAIT | MODE_DEFERRED;
  connecting.complete = [&](Actor& self) {
    int socket_error = -1;
    socklen_t length = sizeof socket_error;
    EXPECT_EQ(getsockopt(self.stream.fd, SOL_SOCKET, SO_ERROR, &socket_error, &length), 0);
    EXPECT_EQ(socket_error, 0);
    return close_actor(self);
  };
  run_ok({&connecting});
  EXPECT_EQ(trace, Trace{"connect"});
  close(listener);
}

TEST_F(EventLoopTest, LargeTransferArrivesIntact) {
  Pair pair = make_socketpair();
  std::vector<uint8_t> data = pattern(4 << 20, 9);
  Actor writer("writer", &trace);
  set_write(writer, pair.a, data);
  writer.stream.flags = STREAM_POLLABLE;
  Actor reader("reader", &trace);
  set_read(reader, pair.b, static_cast<uint32_t>(data.size()));
  reader.stream.flags = STREAM_POLLABLE;
  // The writer, registered last, is served first and fills the socket buffer. The two streams then
  // take turns on edge-triggered events until all 4 MiB have moved.
  run_ok({&reader, &writer});
  EXPECT_EQ(reader.stream.done, data.size());
  EXPECT_TRUE(reader.bytes == data);
}

TEST_F(EventLoopTest, RegistrationFailures) {
  test::TempDir dir;
  std::string path = dir / "plain";
  // A regular file cannot be polled: epoll refuses it.
  Pair pair = make_pipe();
  Actor good("good", &trace);
  set_read(good, pair.a, 1);
  good.stream.flags = STREAM_POLLABLE;
  Actor bad("bad", &trace);
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  set_read(bad, file, 1);
  bad.stream.flags = STREAM_POLLABLE;
  int error = 0;
  // `good` is registered and then `bad` is refused. The run returns false without serving either
  // stream.
  EXPECT_FALSE(run({&good, &bad}, &error));
  EXPECT_EQ(error, EPERM);
  // Because the initial registration failed, the stream registered before it was closed.
  EXPECT_EQ(good.stream.fd, -1);  // registered before the failure: closed
  EXPECT_TRUE(fd_is_open(file));  // the refused one stays open for its owner
  EXPECT_TRUE(trace.empty());
  close(file);
  close(pair.b);
}

TEST_F(EventLoopTest, BrokenClockEndsTheRunAndDetachesStreams) {
  Pair pair = make_pipe();
  Actor reader("reader", &trace);
  set_read(reader, pair.a, 1);
  reader.stream.flags = STREAM_POLLABLE;
  reader.stream.timeout_sec = 1;
  Actor timer("timer", &trace);
  set_timer(timer, 1);
  // Mode 0 lets the timer be registered without reading the clock.
  timer.stream.mode = 0;
  Actor starter("starter", &trace);
  set_call(starter);
  int start_error = 0;
  Flow started = Flow::PENDING;
  starter.complete = [&](Actor& self) {
    EXPECT_EQ(enrol(self.stream.loop, timer), Flow::PENDING);
    // Broken from here on, for the dispatcher as well.
    set_monotonic_clock_source(broken_clock);
    timer.stream.mode = MODE_READ;
    // Arming the deadline needs the clock, so the start returns FAILED. The starter then closes
    // the timer, as the contract requires.
    started = stream_start(&timer.stream, &start_error);
    stream_close(&timer.stream);
    return close_actor(self);
  };
  int error = 0;
  // The reader still has a 1-second deadline, so the dispatcher's next clock read fails and ends
  // the run.
  bool ok = run({&reader, &starter}, &error);
  // The normal clock is restored before the checks so later tests never see the broken one.
  set_monotonic_clock_source(nullptr);
  EXPECT_EQ(started, Flow::FAILED);
  EXPECT_EQ(start_error, EINVAL);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, EINVAL);
  // The reader is detached from the loop but left open. stream_close still closes its descriptor
  // afterwards.
  EXPECT_EQ(reader.stream.loop, nullptr);
  EXPECT_FALSE(reader.stream.flags &
               (STREAM_REGISTERED | STREAM_ON_READY_LIST | STREAM_ON_TIMER_LIST));
  EXPECT_TRUE(fd_is_open(reader.stream.fd));
  stream_close(&reader.stream);
  EXPECT_EQ(reader.stream.fd, -1);
  close(pair.b);
}

}  // namespace
}  // namespace quorl
