#include "server/lookup_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorl {

// Shared by the pool and its threads, which are detached: a thread may still wait for a name
// server when quorld ends, and must not hold up its exit.
struct LookupPool::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> tasks;
  size_t limit = 1;
  size_t threads = 0;
  size_t idle = 0;
  bool closing = false;
};

LookupPool::LookupPool(size_t threads) : shared_(std::make_shared<Shared>()) {
  shared_->limit = threads == 0 ? 1 : threads;
}

LookupPool::~LookupPool() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->closing = true;
  shared_->tasks.clear();
  shared_->work.notify_all();
}

bool LookupPool::submit(std::function<void()> task, int* error) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->tasks.push_back(std::move(task));
  if (shared_->idle >= shared_->tasks.size() || shared_->threads >= shared_->limit) {
    shared_->work.notify_one();
    return true;
  }
  try {
    std::thread([shared = shared_] { serve(shared); }).detach();
    ++shared_->threads;
  } catch (const std::system_error& failure) {
    if (shared_->threads == 0) {
      shared_->tasks.pop_back();
      *error = failure.code().value();
      return false;
    }
    // The threads already running take the task in their turn.
    shared_->work.notify_one();
  }
  return true;
}

void LookupPool::serve(const std::shared_ptr<Shared>& shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->work.wait(lock, [&] { return shared->closing || !shared->tasks.empty(); });
    --shared->idle;
    if (shared->closing) break;
    std::function<void()> task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next wait
    lock.lock();
  }
  --shared->threads;
}

}  // namespace quorl
