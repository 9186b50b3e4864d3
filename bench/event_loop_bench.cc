// The event loop against what a user would write instead: 1 GiB through a socketpair read by
// the loop versus a plain blocking read loop (the same blocking writer thread feeds both), and
// 10 000 timers armed and expired by the loop versus 10 000 timerfds waited on with epoll.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "runtime/descriptor.h"
#include "runtime/descriptor_limit.h"
#include "runtime/event_loop.h"

namespace {

using namespace quorl;

// 1 GiB in 64 KiB chunks is 16 384 full-size writes or reads when none of them comes up short.
constexpr uint64_t TOTAL_BYTES = uint64_t{1} << 30;
constexpr uint32_t CHUNK = 64 * 1024;
constexpr int TIMERS = 10'000;

// Writing stops at the first write that returns 0 or an error; the reader then falls short and the
// benchmark reports a short transfer. A short write only counts what went, since every byte of the
// chunk is the same 0x5A.
void blocking_write_all(int fd, uint64_t total) {
  std::vector<uint8_t> chunk(CHUNK, 0x5A);
  for (uint64_t sent = 0; sent < total;) {
    ssize_t count = write(fd, chunk.data(), std::min<uint64_t>(CHUNK, total - sent));
    if (count <= 0) return;
    sent += static_cast<uint64_t>(count);
  }
}

// Reads until `total` bytes have arrived, restarting a partial read on every completion: the
// way a connection consumes its socket.
struct LoopReader {
  Stream stream;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(CHUNK);
  uint64_t received = 0;
  uint64_t total = 0;

  // Adds the bytes of the completed read and starts another partial read into the same buffer,
  // whose contents are discarded. Reaching total, or the end of the stream, closes the stream.
  static Flow on_complete(Stream* stream) {
    auto* self = static_cast<LoopReader*>(stream->owner);
    self->received += stream->done;
    if (self->received >= self->total || (stream->flags & STREAM_ENDED)) {
      stream_close(stream);
      return Flow::PENDING;
    }
    stream->mode = MODE_READ | MODE_PARTIAL;
    int error = 0;
    Flow flow = stream_start(stream, &error);
    // A failed restart closes the stream and is passed to the loop as PENDING. The failure then
    // shows only as received falling short of total.
    if (flow == Flow::FAILED) stream_close(stream);
    return flow == Flow::FAILED ? Flow::PENDING : flow;
  }
  static Flow on_error(Stream* stream, int) {
    stream_close(stream);
    return Flow::PENDING;
  }

  // owner is set to this object, so a LoopReader must stay where it was built for as long as the
  // loop runs.
  LoopReader(int fd, uint64_t bytes) : total(bytes) {
    stream.fd = fd;
    stream.flags = STREAM_POLLABLE;
    stream.owner = this;
    stream.on_complete = on_complete;
    stream.on_error = on_error;
    stream.buffer = buffer.data();
    stream.length = CHUNK;
    stream.mode = MODE_READ | MODE_PARTIAL;
  }
};

// Writes `total` bytes in chunks from the loop.
struct LoopWriter {
  Stream stream;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(CHUNK, 0x5A);
  uint64_t remaining = 0;

  // Subtracts what was written and starts the next write of at most CHUNK bytes. With 10 000 bytes
  // left, the last write asks for exactly 10 000.
  static Flow on_complete(Stream* stream) {
    auto* self = static_cast<LoopWriter*>(stream->owner);
    self->remaining -= stream->done;
    if (self->remaining == 0 || (stream->flags & STREAM_ENDED)) {
      stream_close(stream);
      return Flow::PENDING;
    }
    stream->length = static_cast<uint32_t>(std::min<uint64_t>(CHUNK, self->remaining));
    stream->mode = MODE_WRITE;
    int error = 0;
    Flow flow = stream_start(stream, &error);
    if (flow == Flow::FAILED) stream_close(stream);
    return flow == Flow::FAILED ? Flow::PENDING : flow;
  }

  LoopWriter(int fd, uint64_t bytes) : remaining(bytes) {
    stream.fd = fd;
    stream.flags = STREAM_POLLABLE;
    stream.owner = this;
    stream.on_complete = on_complete;
    // Errors go to the reader's handler, which only closes the stream.
    stream.on_error = LoopReader::on_error;
    stream.buffer = buffer.data();
    stream.length = CHUNK;
    stream.mode = MODE_WRITE;
  }
};

// fds[0] is the reading end. It is made nonblocking only for the loop; the plain read loop keeps
// it blocking.
bool make_pair(int fds[2], bool nonblocking_reader) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  int error = 0;
  return !nonblocking_reader || make_nonblocking(fds[0], &error);
}

void BM_loop_socketpair_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (!make_pair(fds, true)) return state.SkipWithError("socketpair");
    std::thread writer(blocking_write_all, fds[1], TOTAL_BYTES);
    LoopReader reader(fds[0], TOTAL_BYTES);
    Stream* streams[] = {&reader.stream, nullptr};
    int error = 0;
    // The writer thread blocks on fds[1] while the loop alone reads fds[0]. The thread is joined
    // before the byte count is checked.
    if (!event_loop_run(streams, nullptr, &error)) state.SkipWithError("event loop");
    writer.join();
    close(fds[1]);
    if (reader.received != TOTAL_BYTES) state.SkipWithError("short transfer");
  }
  // Three iterations count as 3 GiB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL_BYTES));
}
BENCHMARK(BM_loop_socketpair_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_blocking_socketpair_1GiB(benchmark::State& state) {
  std::vector<uint8_t> buffer(CHUNK);
  for (auto _ : state) {
    int fds[2];
    if (!make_pair(fds, false)) return state.SkipWithError("socketpair");
    std::thread writer(blocking_write_all, fds[1], TOTAL_BYTES);
    uint64_t received = 0;
    ssize_t count;
    // The loop ends once all bytes have arrived, or when read returns 0 or an error.
    while (received < TOTAL_BYTES && (count = read(fds[0], buffer.data(), CHUNK)) > 0) {
      received += static_cast<uint64_t>(count);
    }
    writer.join();
    close(fds[0]);
    close(fds[1]);
    if (received != TOTAL_BYTES) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL_BYTES));
}
BENCHMARK(BM_blocking_socketpair_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Both ends in one loop on one thread: no second thread at all.
void BM_loop_both_ends_1GiB(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    // Both ends are nonblocking because one thread drives them: a blocking write would stall the
    // same loop that must also read.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      return state.SkipWithError("socketpair");
    }
    LoopReader reader(fds[0], TOTAL_BYTES);
    LoopWriter writer(fds[1], TOTAL_BYTES);
    Stream* streams[] = {&writer.stream, &reader.stream, nullptr};
    int error = 0;
    if (!event_loop_run(streams, nullptr, &error)) state.SkipWithError("event loop");
    if (reader.received != TOTAL_BYTES) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL_BYTES));
}
BENCHMARK(BM_loop_both_ends_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Timers armed from one callback, all with the same short timeout, each reported through
// on_error as it expires.
struct TimerSet {
  // The vector is sized once and never resized, so each Stream keeps its address after it is
  // registered.
  std::vector<Stream> timers = std::vector<Stream>(TIMERS);
  Stream starter;
  int expired = 0;

  // An expiry arrives through on_error; each one is counted once and closes its timer.
  static Flow on_expiry(Stream* stream, int) {
    static_cast<TimerSet*>(stream->owner)->expired++;
    stream_close(stream);
    return Flow::PENDING;
  }
  // Runs when the starter completes. Each timer gets no descriptor, a timeout_nsec of 1000 and
  // on_expiry as its error handler, and is registered on the starter's loop. A registration that
  // does not return PENDING stops the rest, which leaves expired below TIMERS, so the run is
  // flagged.
  static Flow on_start(Stream* stream) {
    auto* self = static_cast<TimerSet*>(stream->owner);
    for (Stream& timer : self->timers) {
      timer = Stream{};
      timer.flags = STREAM_NO_FD;
      timer.owner = self;
      timer.on_error = on_expiry;
      timer.timeout_nsec = 1000;
      timer.mode = MODE_READ;
      int error = 0;
      if (stream_register(stream->loop, &timer, &error) != Flow::PENDING) break;
    }
    stream_close(stream);
    return Flow::PENDING;
  }
};

void BM_loop_timers_10000(benchmark::State& state) {
  for (auto _ : state) {
    TimerSet set;
    set.starter.flags = STREAM_NO_FD;
    set.starter.owner = &set;
    set.starter.on_complete = TimerSet::on_start;
    set.starter.mode = MODE_READ;
    Stream* streams[] = {&set.starter, nullptr};
    int error = 0;
    if (!event_loop_run(streams, nullptr, &error) || set.expired != TIMERS) {
      state.SkipWithError("timers");
    }
  }
  state.SetItemsProcessed(state.iterations() * TIMERS);
}
BENCHMARK(BM_loop_timers_10000)->Unit(benchmark::kMillisecond);

void BM_timerfd_timers_10000(benchmark::State& state) {
  uint32_t limit = 0;
  int error = 0;
  // Needs room for 10 000 timerfds plus 64 further descriptors, such as the epoll descriptor and
  // the standard streams.
  if (!raise_descriptor_limit(&limit, &error) || limit < TIMERS + 64) {
    return state.SkipWithError("descriptor limit too low for 10 000 timerfds");
  }
  for (auto _ : state) {
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> timers;
    itimerspec timer_value{};
    // it_interval stays zero, so each timer fires only once.
    timer_value.it_value.tv_nsec = 1000;
    for (int i = 0; i < TIMERS; ++i) {
      int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      timerfd_settime(fd, 0, &timer_value, nullptr);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
      timers.push_back(fd);
    }
    int expired = 0;
    epoll_event events[10];
    // epoll_wait returns at most 10 ready timers per call, so draining all 10 000 takes at least 1
    // 000 calls. Each ready timer is read and closed, and closing it removes it from the epoll
    // set.
    while (expired < TIMERS) {
      int count = epoll_wait(epoll_fd, events, 10, -1);
      for (int i = 0; i < count; ++i) {
        uint64_t ticks;
        (void)!read(events[i].data.fd, &ticks, sizeof ticks);
        close(events[i].data.fd);
        ++expired;
      }
    }
    close(epoll_fd);
  }
  state.SetItemsProcessed(state.iterations() * TIMERS);
}
BENCHMARK(BM_timerfd_timers_10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names carry the suffixes that Iterations(3) and UseRealTime() add at registration; a pair
  // whose name was not reported gets no ratio line. Both loop transfers are compared against the
  // same blocking reader.
  return quorl::bench::run_with_ratios(argc, argv,
                                       {{"BM_loop_socketpair_1GiB/iterations:3/real_time",
                                         "BM_blocking_socketpair_1GiB/iterations:3/real_time"},
                                        {"BM_loop_both_ends_1GiB/iterations:3/real_time",
                                         "BM_blocking_socketpair_1GiB/iterations:3/real_time"},
                                        {"BM_loop_timers_10000", "BM_timerfd_timers_10000"}});
}
