#include "runtime/descriptor_limit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(DescriptorLimit, SoftLimitChoice) {
  EXPECT_EQ(choose_soft_limit(1024), 1024u);
  EXPECT_EQ(choose_soft_limit(16384), 16384u);
  EXPECT_EQ(choose_soft_limit(16385), 16384u);
  EXPECT_EQ(choose_soft_limit(RLIM_INFINITY), 16384u);
}

// Runs the raise in a child with the given hard limit and returns the budget it found, or
// -1 when the limit could not be set up (raising a hard limit needs privilege).
long budget_with_hard_limit(rlim_t hard) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{hard == RLIM_INFINITY ? 256 : hard / 2, hard};
    long result = -1;
    int error = 0;
    uint32_t budget = 0;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0 && raise_descriptor_limit(&budget, &error)) {
      result = budget;
    }
    (void)!write(fds[1], &result, sizeof result);
    _exit(0);
  }
  close(fds[1]);
  long result = -2;
  if (read(fds[0], &result, sizeof result) != sizeof result) result = -2;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

TEST(DescriptorLimit, RaisedInAChildProcess) {
  long lowered = budget_with_hard_limit(1024);
  ASSERT_EQ(lowered, 1024);
  EXPECT_EQ(lowered - static_cast<long>(DESCRIPTOR_RESERVE), 1004);
  // Linux refuses an unlimited descriptor limit and raising a hard limit needs privilege, so
  // the current hard limit stands in when it is above the cap.
  rlimit current;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
  if (current.rlim_max <= MAX_OPEN_FILES) GTEST_SKIP() << "hard limit too low to test the cap";
  EXPECT_EQ(budget_with_hard_limit(current.rlim_max), 16384);
}

}  // namespace
}  // namespace quorl
