// Descriptor helpers used by the owners of streams: non-blocking set-up, sockets, children.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quorl {

/// Closes `fd`; negative descriptors are ignored. Not retried on EINTR: Linux has released the
/// descriptor by then, and a retry could close one another thread has just opened.
void close_descriptor(int fd);


/// Writes all `length` bytes to the blocking descriptor `fd`, going on after a short write or
/// an interruption. False with `*error` set (EIO when the system wrote nothing).
[[nodiscard]] bool write_all(int fd, const void* data, size_t length, int* error);

/// Sets O_NONBLOCK and FD_CLOEXEC on `fd`. On failure stores errno in `*error`, closes `fd`
/// and returns false.
[[nodiscard]] bool make_nonblocking_cloexec(int fd, int* error);

/// Sets O_NONBLOCK on `fd`. On failure stores errno in `*error`, closes `fd` and returns false.
[[nodiscard]] bool make_nonblocking(int fd, int* error);

/// Creates a non-blocking, close-on-exec socket in `*fd`. False with `*error` set on failure.
[[nodiscard]] bool open_socket(int family, int type, int protocol, int* fd, int* error);

/// waitpid with __WALL added to `options`. `*reaped` tells whether a child was collected
/// (its status is then in `*status`). False with `*error` set when waitpid fails.
[[nodiscard]] bool wait_child(pid_t pid, int* status, int options, bool* reaped, int* error);

/// Owns one descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close_descriptor(fd_); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  /// The descriptor, -1 when none.
  int get() const { return fd_; }
  /// Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor and takes `fd`.
  void reset(int fd = -1) {
    close_descriptor(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace quorl
