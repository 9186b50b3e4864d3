// The answer to a poll: its items read from the payload, and the back-off between idle polls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/poll_items.h"

namespace quorl {

/// Whether `item` concerns a running process, whose job must be executing: the stream ends,
/// the exit and the failures.
bool poll_item_needs_executing_job(uint8_t item);

/// The load a load-report item stands for (item 17 counts in units of 256).
uint32_t poll_load_value(const PollItem& item);

/// A delay of the poll timer.
struct PollDelay {
  int32_t seconds;
  int32_t nanoseconds;
};

/// The number of back-off steps; the last one repeats.
constexpr uint32_t POLL_BACKOFF_STEPS = 8;

/// The delay after `idle_polls` idle polls in a row: none before the first, then 1 ms, 10 ms,
/// 100 ms, 1 s, 2 s, 3 s, 5 s, and 10 s from the eighth on.
PollDelay poll_backoff_delay(uint32_t idle_polls);

}  // namespace quorl
