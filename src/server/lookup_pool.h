// A few threads for the blocking work quorld cannot do on its event loop: the name look-ups of
// agents. However many tunnels wait, no more threads than the pool's size run; the rest queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quorl {

/// Threads of quorld's agent look-ups.
constexpr size_t LOOKUP_THREADS = 4;

/// Runs tasks on at most `threads` threads, in the order they were handed in. Threads start
/// when tasks wait for them and then stay for later tasks.
class LookupPool {
 public:
  explicit LookupPool(size_t threads);
  /// Tasks still queued are dropped; running ones finish on threads that then end.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  /// Queues `task`. False with `*error` set when no thread runs and none could be started.
  [[nodiscard]] bool submit(std::function<void()> task, int* error);

 private:
  struct Shared;
  static void serve(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorl
