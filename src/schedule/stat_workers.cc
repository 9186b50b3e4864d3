#include "schedule/stat_workers.h"

#include <dirent.h>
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

// Units per chunk: enough to make a claim rare next to the status calls and a directory seldom
// split between two chunks (each opens and lists it), few enough that the walk seldom waits
// long for the chunk it needs.
constexpr size_t CHUNK = 128;
// Below this many units the threads would cost more than they save.
constexpr size_t FEWEST_UNITS = 4 * CHUNK;
constexpr unsigned MOST_THREADS = 8;

}  // namespace

// The entries of a directory as one getdents64 call gave them, and an index of its regular
// files by name.
struct DirectoryHandles::Listing {
  // Room for about 340 entries: a directory beyond that is left to status calls.
  static constexpr size_t BYTES = 8192;
  // A power of two, at least twice the entries that fit in BYTES (each takes 24 bytes or more).
  static constexpr size_t INDEX = 1024;
  // The largest entry: a name of 255 bytes and its header, rounded up.
  static constexpr size_t LARGEST_ENTRY = 280;

  alignas(8) char entries[BYTES];
  uint16_t index[INDEX];  // an entry's offset plus one; 0 for none

  static uint32_t hash(const char* name) {
    uint32_t hash = 2166136261u;
    for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
    return hash;
  }
  const dirent64* entry(uint16_t offset) const {
    return reinterpret_cast<const dirent64*>(entries + offset);
  }
  // Indexes the regular files among the first `length` bytes of entries.
  void index_entries(size_t length) {
    std::memset(index, 0, sizeof index);
    for (size_t offset = 0; offset < length; offset += entry(static_cast<uint16_t>(offset))->d_reclen) {
      const dirent64* at = entry(static_cast<uint16_t>(offset));
      if (at->d_type != DT_REG) continue;
      size_t slot = hash(at->d_name) & (INDEX - 1);
      while (index[slot] != 0) slot = (slot + 1) & (INDEX - 1);
      index[slot] = static_cast<uint16_t>(offset + 1);
    }
  }
  bool has_file(const char* name) const {
    for (size_t slot = hash(name) & (INDEX - 1); index[slot] != 0; slot = (slot + 1) & (INDEX - 1)) {
      if (std::strcmp(entry(static_cast<uint16_t>(index[slot] - 1))->d_name, name) == 0) return true;
    }
    return false;
  }
};

DirectoryHandles::DirectoryHandles() = default;
DirectoryHandles::~DirectoryHandles() = default;

DirectoryHandles::Handle* DirectoryHandles::handle_for(const char* directory, size_t length) {
  for (Handle& handle : handles_) {
    if (handle.fd.get() >= 0 && handle.length == length &&
        std::memcmp(handle.directory, directory, length) == 0) {
      return &handle;
    }
  }
  if (length >= LONGEST) return nullptr;
  Handle& handle = handles_[next_];
  next_ = (next_ + 1) % COUNT;
  std::memcpy(handle.directory, directory, length);
  handle.directory[length] = '\0';
  // Open for reading, so that it can be listed, without touching its access time (which only
  // its owner may ask); otherwise only for looking up names, as the whole path would.
  handle.fd.reset(open(handle.directory, O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC));
  handle.readable = handle.fd.get() >= 0;
  if (!handle.readable) handle.fd.reset(open(handle.directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  handle.length = static_cast<uint32_t>(length);
  handle.listed = false;
  handle.too_large = false;
  handle.at_start = true;
  return handle.fd.get() >= 0 ? &handle : nullptr;
}

FileState DirectoryHandles::read(const char* key, uint64_t* time, int* error) {
  const char* slash = std::strrchr(key, '/');
  // A file of the current directory, or a key that ends in "/", is asked by its whole path.
  if (slash == nullptr || slash[1] == '\0' || slash == key) return read_file_time(key, time, error);
  const Handle* handle = handle_for(key, static_cast<size_t>(slash - key));
  // A directory that cannot be opened is left to the whole path, which fails as it must.
  if (handle == nullptr) return read_file_time(key, time, error);
  return read_file_time_in(handle->fd.get(), slash + 1, key, time, error);
}

bool DirectoryHandles::take_listing(Handle* handle) {
  if (handle->listing == nullptr) handle->listing.reset(new (std::nothrow) Listing);
  const ssize_t length =
      handle->listing == nullptr || (!handle->at_start && lseek(handle->fd.get(), 0, SEEK_SET) != 0)
          ? -1
          : getdents64(handle->fd.get(), handle->listing->entries, Listing::BYTES);
  handle->at_start = false;
  // One call is enough: a name it did not reach is asked by a status call. A directory that
  // filled the room, or that cannot be listed, is not listed again.
  if (length <= 0 || static_cast<size_t>(length) > Listing::BYTES - Listing::LARGEST_ENTRY) {
    handle->too_large = true;
  }
  if (length <= 0) return false;
  handle->listing->index_entries(static_cast<size_t>(length));
  handle->listed = true;
  return true;
}

DirectoryHandles::Handle* DirectoryHandles::listing_handle(const char* key) {
  const char* slash = std::strrchr(key, '/');
  if (slash != nullptr && (slash[1] == '\0' || slash == key)) return nullptr;
  Handle* handle = slash != nullptr ? handle_for(key, static_cast<size_t>(slash - key)) : handle_for(".", 1);
  return handle != nullptr && handle->readable ? handle : nullptr;
}

bool DirectoryHandles::has_file(const Handle* handle, const char* key) {
  const char* slash = std::strrchr(key, '/');
  return handle->listing->has_file(slash != nullptr ? slash + 1 : key);
}

void DirectoryHandles::end_batch() {
  for (Handle& handle : handles_) handle.listed = false;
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
