#include "runtime/bulk_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace quorl {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer checks each heap block on its own: slots stay separate heap blocks so
// that overflows and uses after release are still caught.
constexpr bool SEPARATE_SLOTS = true;
#else
constexpr bool SEPARATE_SLOTS = false;
#endif

// Every chunk ever taken, so that they stay reachable until the process ends.
void** chunk_list = nullptr;
size_t chunk_count = 0;
size_t chunk_capacity = 0;

// `advise`: ask for huge pages. A run's first chunk of a kind is not advised: a small build
// would otherwise hold two megabytes for a few records.
char* take_chunk(bool advise) {
  if (chunk_count == chunk_capacity) {
    const size_t capacity = chunk_capacity == 0 ? 16 : chunk_capacity * 2;
    auto* grown = static_cast<void**>(std::realloc(chunk_list, capacity * sizeof(void*)));
    if (grown == nullptr) return nullptr;
    chunk_list = grown;
    chunk_capacity = capacity;
  }
  void* chunk = std::aligned_alloc(BULK_CHUNK_SIZE, BULK_CHUNK_SIZE);
  if (chunk == nullptr) return nullptr;
  // Faulting a large build's records in 4096 bytes at a time costs more than building them.
  if (advise) madvise(chunk, BULK_CHUNK_SIZE, MADV_HUGEPAGE);
  chunk_list[chunk_count++] = chunk;
  return static_cast<char*>(chunk);
}

}  // namespace

void* bulk_array(size_t bytes) {
  if (bytes < BULK_CHUNK_SIZE) return std::malloc(bytes != 0 ? bytes : 1);
  const size_t rounded = (bytes + BULK_CHUNK_SIZE - 1) & ~(BULK_CHUNK_SIZE - 1);
  if (rounded < bytes) return nullptr;
  void* memory = std::aligned_alloc(BULK_CHUNK_SIZE, rounded);
  if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);
  return memory;
}

void* bulk_array_zeroed(size_t bytes) {
  if (bytes < BULK_CHUNK_SIZE) return std::calloc(bytes != 0 ? bytes : 1, 1);
  void* memory = bulk_array(bytes);
  if (memory != nullptr) std::memset(memory, 0, bytes);
  return memory;
}

void* bulk_slot_take(BulkSlots* slots) {
  if (SEPARATE_SLOTS) {
    size_t alignment = 16;
    while (alignment < BULK_CHUNK_SIZE && slots->slot_size % (alignment * 2) == 0) alignment *= 2;
    return std::aligned_alloc(alignment, slots->slot_size);
  }
  if (slots->free_head != nullptr) {
    void* slot = slots->free_head;
    slots->free_head = *static_cast<void**>(slot);
    return slot;
  }
  if (static_cast<size_t>(slots->end - slots->next) < slots->slot_size) {
    char* chunk = take_chunk(slots->chunks != 0);
    if (chunk == nullptr) return nullptr;
    ++slots->chunks;
    slots->next = chunk;
    slots->end = chunk + BULK_CHUNK_SIZE;
  }
  void* slot = slots->next;
  slots->next += slots->slot_size;
  return slot;
}

void bulk_slot_give(BulkSlots* slots, void* slot) {
  if (SEPARATE_SLOTS) {
    std::free(slot);
    return;
  }
  *static_cast<void**>(slot) = slots->free_head;
  slots->free_head = slot;
}

}  // namespace quorl
