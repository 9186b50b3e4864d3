// What the client makes of poll items, and the back-off schedule.
#include "client/poll_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quorl {
namespace {

// Checks both load-report scalings and every item number from 0 to 17 against the executing-job
// rule.
TEST(PollResponse, LoadValueAndExecutingItems) {
  EXPECT_EQ(poll_load_value(PollItem{16, 0, 0, 25, ""}), 25u);
  // Item 17 counts in units of 256, so a value of 1 gives 256.
  EXPECT_EQ(poll_load_value(PollItem{17, 0, 0, 1, ""}), 256u);
  // Items 1 and 3 through 11 need an executing job; 0, 2 and 12 to 17 must not.
  const std::vector<uint8_t> executing = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (uint8_t item = 0; item <= 17; ++item) {
    const bool expected = std::find(executing.begin(), executing.end(), item) != executing.end();
    EXPECT_EQ(poll_item_needs_executing_job(item), expected) << int(item);
  }
}

TEST(PollResponse, BackoffSchedule) {
  // Eleven rows: the nine schedule steps, then two more that repeat the last, to show the clamp.
  const std::vector<PollDelay> expected = {
      {0, 0}, {0, 1'000'000}, {0, 10'000'000}, {0, 100'000'000}, {1, 0}, {2, 0},
      {3, 0}, {5, 0},         {10, 0},         {10, 0},          {10, 0}};
  for (uint32_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(poll_backoff_delay(i).seconds, expected[i].seconds) << i;
    EXPECT_EQ(poll_backoff_delay(i).nanoseconds, expected[i].nanoseconds) << i;
  }
  // The largest count still clamps to the final step rather than reading past the table.
  EXPECT_EQ(poll_backoff_delay(UINT32_MAX).seconds, 10);
}

}  // namespace
}  // namespace quorl
