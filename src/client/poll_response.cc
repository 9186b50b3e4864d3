/*
 * Answers three questions about a poll: which items need an executing job, what load a report item
 * stands for, and how long to wait after a run of idle polls.
 */
#include "client/poll_response.h"

namespace quorl {
namespace {

// Indexed by the count of idle polls in a row, so entry 0 (no delay) applies before any idle poll.
constexpr PollDelay BACKOFF[POLL_BACKOFF_STEPS + 1] = {
    {0, 0}, {0, 1'000'000}, {0, 10'000'000}, {0, 100'000'000}, {1, 0},
    {2, 0}, {3, 0},         {5, 0},          {10, 0},
};

}  // namespace

bool poll_item_needs_executing_job(uint8_t item) {
  return item == POLL_STDOUT_END || item == POLL_STDERR_END ||
         (item >= POLL_RETURNED && item <= POLL_STATUS_CHECK_FAILURE);
}

uint32_t poll_load_value(const PollItem& item) {
  return item.item == POLL_LOAD_REPORT_2 ? item.value * 256 : item.value;
}

PollDelay poll_backoff_delay(uint32_t idle_polls) {
  // Counts past the last step clamp to it, so 9 or UINT32_MAX both give 10 s.
  return BACKOFF[idle_polls < POLL_BACKOFF_STEPS ? idle_polls : POLL_BACKOFF_STEPS];
}

}  // namespace quorl
