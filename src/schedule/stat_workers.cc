#include "schedule/stat_workers.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/thread_signals.h"

namespace quorl {
namespace {

// Units per chunk: enough to make a claim rare next to the status calls, few enough that the
// walk seldom waits long for the chunk it needs.
constexpr size_t CHUNK = 64;
// Below this many units the threads would cost more than they save.
constexpr size_t FEWEST_UNITS = 4 * CHUNK;
constexpr unsigned MOST_THREADS = 8;

}  // namespace

int DirectoryHandles::handle_for(const char* directory, size_t length) {
  for (Handle& handle : handles_) {
    if (handle.fd.get() >= 0 && handle.length == length &&
        std::memcmp(handle.directory, directory, length) == 0) {
      return handle.fd.get();
    }
  }
  if (length >= LONGEST) return -1;
  Handle& handle = handles_[next_];
  next_ = (next_ + 1) % COUNT;
  std::memcpy(handle.directory, directory, length);
  handle.directory[length] = '\0';
  handle.fd.reset(open(handle.directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  handle.length = static_cast<uint32_t>(length);
  return handle.fd.get();
}

FileState DirectoryHandles::read(const char* key, uint64_t* time, int* error) {
  const char* slash = std::strrchr(key, '/');
  // A file of the current directory, or a key that ends in "/", is asked by its whole path.
  if (slash == nullptr || slash[1] == '\0' || slash == key) return read_file_time(key, time, error);
  const int directory = handle_for(key, static_cast<size_t>(slash - key));
  // A directory that cannot be opened is left to the whole path, which fails as it must.
  if (directory < 0) return read_file_time(key, time, error);
  return read_file_time_in(directory, slash + 1, key, time, error);
}

unsigned stat_worker_count() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 1) return 0;
  // The walking thread does chunks too whenever it catches up.
  return std::min<unsigned>(static_cast<unsigned>(online), MOST_THREADS);
}

StatWorkers::~StatWorkers() { stop(); }

bool StatWorkers::start(size_t count, Work work, void* context, unsigned threads) {
  stop();
  work_ = work;
  context_ = context;
  count_ = count;
  chunk_count_ = (count + CHUNK - 1) / CHUNK;
  next_chunk_.store(0);
  stopping_.store(false);
  done_.reset(new (std::nothrow) std::atomic<uint32_t>[chunk_count_ != 0 ? chunk_count_ : 1]);
  if (done_ == nullptr) return false;
  for (size_t i = 0; i < chunk_count_; ++i) done_[i].store(0, std::memory_order_relaxed);
  if (count < FEWEST_UNITS) return true;
  // The workers start with every signal blocked, so none can reach them before they say so.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  for (unsigned i = 0; i < std::min(threads, MOST_THREADS); ++i) {
    // Without a thread the walk does the chunks itself.
    if (pthread_create(&threads_[thread_count_], nullptr, worker_main, this) != 0) break;
    ++thread_count_;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

void* StatWorkers::worker_main(void* self) {
  block_all_signals();
  auto* workers = static_cast<StatWorkers*>(self);
  DirectoryHandles handles;
  while (!workers->stopping_.load(std::memory_order_relaxed) && workers->do_next_chunk(&handles)) {
  }
  return nullptr;
}

bool StatWorkers::do_next_chunk(DirectoryHandles* handles) {
  const size_t chunk = next_chunk_.fetch_add(1);
  if (chunk >= chunk_count_) return false;
  const size_t first = chunk * CHUNK;
  work_(context_, first, std::min(first + CHUNK, count_), handles);
  done_[chunk].store(1, std::memory_order_release);
  done_[chunk].notify_all();
  return true;
}

void StatWorkers::wait_for(size_t unit) {
  const size_t chunk = unit / CHUNK;
  // Chunks not yet claimed up to the one needed are done here, in order.
  while (done_[chunk].load(std::memory_order_acquire) == 0) {
    size_t next = next_chunk_.load();
    if (next > chunk) {
      done_[chunk].wait(0, std::memory_order_acquire);
      continue;
    }
    if (next_chunk_.compare_exchange_weak(next, next + 1)) {
      const size_t first = next * CHUNK;
      work_(context_, first, std::min(first + CHUNK, count_), &own_handles_);
      done_[next].store(1, std::memory_order_release);
      done_[next].notify_all();
    }
  }
}

void StatWorkers::stop() {
  stopping_.store(true);
  for (unsigned i = 0; i < thread_count_; ++i) pthread_join(threads_[i], nullptr);
  thread_count_ = 0;
}

}  // namespace quorl
