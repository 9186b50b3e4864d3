// Reading file times ahead on worker threads, for a walk that reports in its own fixed order.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/descriptor.h"
#include "schedule/file_time.h"

namespace quorl {

/// read_file_time through directory handles: a file's directory is looked up once for all the
/// files in it instead of once per file. Each thread keeps its own; the handles are closed with
/// it. Any failure other than a missing file is asked again by the whole path, so the states
/// and error numbers are exactly those of read_file_time.
///
/// A file read once and asked about again, as a job's input that another job makes, can be
/// found in a listing of its directory instead: one listing answers for all its files, where a
/// status call each would cost several times as much. A listing serves one batch of work (see
/// end_batch), so it is never older than the reads before it.
class DirectoryHandles {
 public:
  DirectoryHandles();
  ~DirectoryHandles();
  DirectoryHandles(const DirectoryHandles&) = delete;
  DirectoryHandles& operator=(const DirectoryHandles&) = delete;

  /// As read_file_time for `key` (relative to the current directory).
  FileState read(const char* key, uint64_t* time, int* error);

  /// True when a listing of `key`'s directory taken in this batch names it as a regular file.
  /// A directory not listed yet is listed when `worth_listing()` says so. False when the
  /// listing does not name it, or when the directory is not listed (not worth it, too large,
  /// not readable): read() then tells.
  template <typename WorthListing>
  bool listed(const char* key, WorthListing worth_listing) {
    Handle* handle = listing_handle(key);
    if (handle == nullptr) return false;
    if (!handle->listed && (handle->too_large || !worth_listing() || !take_listing(handle))) {
      return false;
    }
    return has_file(handle, key);
  }

  /// Ends a batch: the listings taken are forgotten.
  void end_batch();

 private:
  // Enough for the directories of one chunk of jobs in a tree of a directory per ten of them,
  // so that the second look at a chunk's made inputs finds its directories still open.
  static constexpr size_t COUNT = 16;
  static constexpr size_t LONGEST = 240;
  struct Listing;
  struct Handle {
    UniqueFd fd;
    uint32_t length = 0;
    bool readable = false;  // open for reading: it can be listed
    bool listed = false;    // `listing` is this batch's
    bool too_large = false;  // a listing filled the buffer: the directory is not listed again
    bool at_start = true;    // the descriptor's position is the start of the directory
    std::unique_ptr<Listing> listing;
    char directory[LONGEST];
  };
  Handle* handle_for(const char* directory, size_t length);
  // The readable handle of `key`'s directory, or null.
  Handle* listing_handle(const char* key);
  // Lists the directory of `handle` for this batch. False when it cannot.
  bool take_listing(Handle* handle);
  static bool has_file(const Handle* handle, const char* key);

  Handle handles_[COUNT];
  size_t next_ = 0;
};

/// Units of work numbered from 0, done in chunks by worker threads in ascending order while the
/// caller walks them: wait_for(unit) returns once that unit is done, doing chunks itself when the
/// workers are behind. Without workers (few units, or no thread could be made) the caller does
/// every chunk itself, in the same order: the results never depend on the threads.
class StatWorkers {
 public:
  /// Does units [first, end) with the calling thread's directory handles.
  using Work = void (*)(void* context, size_t first, size_t end, DirectoryHandles* handles);

  StatWorkers() = default;
  /// Stops the workers after their current chunk and joins them.
  ~StatWorkers();
  StatWorkers(const StatWorkers&) = delete;
  StatWorkers& operator=(const StatWorkers&) = delete;

  /// Starts up to `threads` workers over `count` units. False when memory is short (nothing is
  /// started then).
  [[nodiscard]] bool start(size_t count, Work work, void* context, unsigned threads);

  /// Returns once `unit` is done.
  void wait_for(size_t unit);

 private:
  static void* worker_main(void* self);
  // Claims and does the next chunk; false when none is left.
  bool do_next_chunk(DirectoryHandles* handles);
  void stop();

  Work work_ = nullptr;
  void* context_ = nullptr;
  size_t count_ = 0;
  size_t chunk_count_ = 0;
  std::atomic<size_t> next_chunk_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<std::atomic<uint32_t>[]> done_;
  pthread_t threads_[8];
  unsigned thread_count_ = 0;
  DirectoryHandles own_handles_;
};

/// The number of worker threads worth starting beside the calling thread.
unsigned stat_worker_count();

}  // namespace quorl
