/*
 * Reads the monotonic clock in nanoseconds through a replaceable source, defaulting to
 * clock_gettime, so tests can freeze or break it.
 */
#include "runtime/monotonic_clock.h"

#include <errno.h>

namespace quorl {

namespace {

int system_monotonic_clock(timespec* now) { return clock_gettime(CLOCK_MONOTONIC, now); }

MonotonicClockSource clock_source = system_monotonic_clock;

}  // namespace

bool monotonic_now(int64_t* nanoseconds, int* error) {
  timespec now{};
  // EINTR and EAGAIN retry the read; any other errno ends it.
  while (clock_source(&now) == -1) {
    if (errno != EINTR && errno != EAGAIN) {
      *error = errno;
      return false;
    }
  }
  *nanoseconds = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return true;
}

void set_monotonic_clock_source(MonotonicClockSource source) {
  // Null restores the system clock instead of leaving no source.
  clock_source = source != nullptr ? source : system_monotonic_clock;
}

}  // namespace quorl
