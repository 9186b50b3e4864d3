// The monotonic clock behind time limits, replaceable so that tests can freeze or break it.
#pragma once

#include <time.h>

#include <cstdint>

namespace quorl {

/// Reads CLOCK_MONOTONIC in nanoseconds, retrying on EINTR and EAGAIN. False with `*error` set
/// when the clock cannot be read.
[[nodiscard]] bool monotonic_now(int64_t* nanoseconds, int* error);

/// A replacement for clock_gettime(CLOCK_MONOTONIC, ...): 0 on success, else -1 with errno.
using MonotonicClockSource = int (*)(timespec* now);

/// Installs `source` for monotonic_now (null restores the system clock). For tests only.
void set_monotonic_clock_source(MonotonicClockSource source);

}  // namespace quorl
