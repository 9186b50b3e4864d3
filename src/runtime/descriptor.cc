/*
 * Thin wrappers over POSIX calls that report errno through an out-parameter and return false on
 * failure. Some of them also close the descriptor when they fail.
 */
#include "runtime/descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorl {

namespace {

// Reads the flags with `get`, ORs in `bits` and writes them with `set`. The same helper serves
// F_GETFL status flags and F_GETFD descriptor flags.
bool add_fd_flags(int fd, int get, int set, int bits, int* error) {
  int current = fcntl(fd, get);
  if (current == -1 || fcntl(fd, set, current | bits) == -1) {
    *error = errno;
    return false;
  }
  return true;
}

}  // namespace

void close_descriptor(int fd) {
  if (fd >= 0) close(fd);
}

bool write_all(int fd, const void* data, size_t length, int* error) {
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t written = write(fd, at, length);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as EIO, which ends the loop instead of letting it spin.
    if (written <= 0) {
      *error = written < 0 ? errno : EIO;
      return false;
    }
    at += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool make_nonblocking_cloexec(int fd, int* error) {
  if (add_fd_flags(fd, F_GETFL, F_SETFL, O_NONBLOCK, error) &&
      add_fd_flags(fd, F_GETFD, F_SETFD, FD_CLOEXEC, error)) {
    *error = 0;
    return true;
  }
  // The descriptor is closed on failure, so callers must not use or close it again.
  close_descriptor(fd);
  return false;
}

bool make_nonblocking(int fd, int* error) {
  if (add_fd_flags(fd, F_GETFL, F_SETFL, O_NONBLOCK, error)) {
    *error = 0;
    return true;
  }
  close_descriptor(fd);
  return false;
}

bool open_socket(int family, int type, int protocol, int* fd, int* error) {
  *fd = -1;
  // Both flags at creation: a fork on another thread must never inherit the socket.
  int created = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (created == -1) {
    *error = errno;
    return false;
  }
  *error = 0;
  *fd = created;
  return true;
}

bool wait_child(pid_t pid, int* status, int options, bool* reaped, int* error) {
  *reaped = false;
  // With WNOHANG and a child still running, waitpid returns 0, which leaves `*reaped` false but
  // still succeeds.
  pid_t result = waitpid(pid, status, options | __WALL);
  if (result == -1) {
    *error = errno;
    return false;
  }
  *error = 0;
  *reaped = result != 0;
  return true;
}

}  // namespace quorl
