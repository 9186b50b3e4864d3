/*
 * Tests LookupPool with tasks that wait at a gate. One test checks, for several pool sizes and
 * task counts, that every task runs and that no more than the pool's size run at once. The other
 * checks that a task still queued when the pool is destroyed never runs, while the task already
 * running still finishes.
 */
#include "server/lookup_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorl {
namespace {

// Tasks that block until the test opens the gate, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int most = 0;
  int done = 0;

  void task() {
    std::unique_lock<std::mutex> lock(mutex);
    // most keeps the peak of running, which the tests compare with the pool's size.
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    ++done;
    changed.notify_all();
  }

  // Waits, with a generous limit, until `ready` holds.
  template <typename Ready>
  bool await(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), ready);
  }
};

TEST(LookupPool, RunsEveryTaskOnNoMoreThreadsThanItsSize) {
  const struct {
    size_t threads;
    int tasks;
  } cases[] = {{1, 3}, {4, 2}, {4, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.tasks << " tasks");
    Gate gate;
    LookupPool pool(c.threads);
    for (int k = 0; k < c.tasks; ++k) {
      int error = 0;
      ASSERT_TRUE(pool.submit([&gate] { gate.task(); }, &error)) << error;
    }
    // {1, 3} gives 1, {4, 2} gives 2 and {4, 20} gives 4.
    const int at_once = std::min<int>(int(c.threads), c.tasks);
    ASSERT_TRUE(gate.await([&] { return gate.running == at_once; }));
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      // Checked while the gate is still shut, before any task can finish and free a thread.
      EXPECT_EQ(gate.most, at_once);
      gate.open = true;
      gate.changed.notify_all();
    }
    ASSERT_TRUE(gate.await([&] { return gate.done == c.tasks; }));
    EXPECT_EQ(gate.most, at_once);
  }
}

TEST(LookupPool, QueuedTasksGoWithThePool) {
  // The gate and the flag outlive the pool, since the detached thread still runs the first task
  // after the pool is gone.
  Gate gate;
  bool late_ran = false;
  {
    LookupPool pool(1);
    int error = 0;
    ASSERT_TRUE(pool.submit([&gate] { gate.task(); }, &error));
    ASSERT_TRUE(gate.await([&] { return gate.running == 1; }));
    ASSERT_TRUE(pool.submit([&late_ran] { late_ran = true; }, &error));
  }
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  }
  ASSERT_TRUE(gate.await([&] { return gate.done == 1 && gate.running == 0; }));
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace quorl
