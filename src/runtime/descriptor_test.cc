/*
 * Tests the descriptor helpers on real pipes, sockets and a forked child. Flags are checked with
 * fcntl directly, not through the helpers.
 */
#include "runtime/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorl {
namespace {

bool has_status_flag(int fd, int flag) { return (fcntl(fd, F_GETFL) & flag) != 0; }
bool has_descriptor_flag(int fd, int flag) { return (fcntl(fd, F_GETFD) & flag) != 0; }

TEST(DescriptorTest, NonblockingSetUp) {
  struct Row {
    const char* name;
    bool (*make)(int, int*);
    bool cloexec;
  };
  // Both setters run through the same checks. Only the expected FD_CLOEXEC state differs.
  const Row rows[] = {
      {"make_nonblocking_cloexec", make_nonblocking_cloexec, true},
      {"make_nonblocking", make_nonblocking, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int error = -1;
    EXPECT_TRUE(row.make(fds[0], &error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(has_status_flag(fds[0], O_NONBLOCK));
    EXPECT_EQ(has_descriptor_flag(fds[0], FD_CLOEXEC), row.cloexec);
    // The write end is a separate open file, so its status flags stay unchanged.
    EXPECT_FALSE(has_status_flag(fds[1], O_NONBLOCK));
    close(fds[0]);
    // A failure reports errno and closes the descriptor.
    EXPECT_FALSE(row.make(fds[0], &error));
    EXPECT_EQ(error, EBADF);
    close(fds[1]);
  }
}

TEST(DescriptorTest, OpenSocketIsNonblockingAndCloseOnExec) {
  int fd = -1;
  int error = -1;
  ASSERT_TRUE(open_socket(AF_UNIX, SOCK_STREAM, 0, &fd, &error));
  EXPECT_TRUE(has_status_flag(fd, O_NONBLOCK));
  EXPECT_TRUE(has_descriptor_flag(fd, FD_CLOEXEC));
  close(fd);
  // An invalid family fails with EAFNOSUPPORT, and `*fd` is still reset to -1.
  EXPECT_FALSE(open_socket(-1, SOCK_STREAM, 0, &fd, &error));
  EXPECT_EQ(error, EAFNOSUPPORT);
  EXPECT_EQ(fd, -1);
}

TEST(DescriptorTest, WaitChildReapsOnlyEndedChildren) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child blocks on the gate until the parent closes the write end, then reads end of file and
  // exits with 7.
  if (child == 0) {
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    _exit(7);
  }
  int status = 0;
  bool reaped = true;
  int error = -1;
  EXPECT_TRUE(wait_child(child, &status, WNOHANG, &reaped, &error));
  EXPECT_FALSE(reaped);  // still running
  close(gate[1]);
  EXPECT_TRUE(wait_child(child, &status, 0, &reaped, &error));
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // The child was already collected, so waitpid now has no such child.
  EXPECT_FALSE(wait_child(child, &status, 0, &reaped, &error));
  EXPECT_EQ(error, ECHILD);
  close(gate[0]);
}

TEST(DescriptorTest, UniqueFdClosesWhatItOwns) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd owned(fds[0]);
    UniqueFd moved(std::move(owned));
    EXPECT_EQ(owned.get(), -1);
    EXPECT_EQ(moved.get(), fds[0]);
  }
  // fcntl failing shows that only the moved-to owner closed fds[0]. owned held -1 by then.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  UniqueFd kept(fds[1]);
  EXPECT_EQ(kept.release(), fds[1]);
  // release leaves the descriptor open and kept holding -1, so the explicit close below is the
  // only one.
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
  close(fds[1]);
}

}  // namespace
}  // namespace quorl
