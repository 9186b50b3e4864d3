// Memory for records that a large build holds by the hundred thousand: carved from big chunks
// that the kernel may back with huge pages, instead of one heap allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quorl {

/// Size and alignment of a bulk chunk.
constexpr size_t BULK_CHUNK_SIZE = size_t{2} << 20;

/// Size and alignment of the runs that slots are carved from.
constexpr size_t BULK_RUN_SIZE = size_t{64} << 10;

/// A kind of fixed-size slots. Slots are carved in order from runs of at least BULK_RUN_SIZE
/// bytes, which every kind takes from the same bulk chunks: each kind leaves at most one run
/// partly used, not a whole chunk (which may be a huge page). A slot given back is taken again
/// first. Chunks are never returned to the system (they stay reachable for leak checkers).
/// Zero-initialise with the slot size; main thread only.
struct BulkSlots {
  size_t slot_size;           // a multiple of 8, at most BULK_CHUNK_SIZE
  char* next = nullptr;       // the next never-used slot of the current run
  char* end = nullptr;        // the end of the current run
  void* free_head = nullptr;  // slots given back, linked through their first word
};

/// A slot of `slots->slot_size` bytes, aligned to the largest power of two dividing the slot
/// size (up to the chunk size); uninitialised. Null when memory is short.
[[nodiscard]] void* bulk_slot_take(BulkSlots* slots);

/// Gives `slot` (from bulk_slot_take on the same `slots`) back for reuse.
void bulk_slot_give(BulkSlots* slots, void* slot);

/// An array of `bytes` for std::free: one of a chunk or more is aligned to whole chunks and
/// advised for huge pages (a table of hundreds of thousands of entries is otherwise faulted in
/// 4096 bytes at a time); a smaller one is a plain heap block. Uninitialised; null when memory
/// is short.
[[nodiscard]] void* bulk_array(size_t bytes);

/// bulk_array filled with zero bytes.
[[nodiscard]] void* bulk_array_zeroed(size_t bytes);

/// A standard allocator over bulk_array, for large growable tables.
template <typename T>
struct BulkArrayAllocator {
  using value_type = T;
  BulkArrayAllocator() = default;
  template <typename U>
  BulkArrayAllocator(const BulkArrayAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* memory = bulk_array(count * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, size_t) { std::free(memory); }
  template <typename U>
  bool operator==(const BulkArrayAllocator<U>&) const { return true; }
};

}  // namespace quorl
