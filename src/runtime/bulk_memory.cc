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

// `advise`: ask for huge pages. The first chunk that slots are carved from is not advised: a
// small build would otherwise hold two megabytes for a few records.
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

// The chunk that every kind of slot takes its runs from.
char* run_next = nullptr;
char* run_end = nullptr;
size_t slot_chunks = 0;

// A run of `size` bytes (a power of two from BULK_RUN_SIZE to BULK_CHUNK_SIZE), aligned to
// its size. Null when memory is short.
char* take_run(size_t size) {
  char* at = run_next;
  if (at != nullptr) {
    at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(at) + size - 1) & ~(size - 1));
  }
  if (at == nullptr || static_cast<size_t>(run_end - at) < size) {
    at = take_chunk(slot_chunks != 0);
    if (at == nullptr) return nullptr;
    ++slot_chunks;
    run_end = at + BULK_CHUNK_SIZE;
  }
  run_next = at + size;
  return at;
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
    size_t alignment = 8;
    while (alignment < BULK_CHUNK_SIZE && slots->slot_size % (alignment * 2) == 0) alignment *= 2;
    return std::aligned_alloc(alignment, slots->slot_size);
  }
  if (slots->free_head != nullptr) {
    void* slot = slots->free_head;
    slots->free_head = *static_cast<void**>(slot);
    return slot;
  }
  if (static_cast<size_t>(slots->end - slots->next) < slots->slot_size) {
    size_t size = BULK_RUN_SIZE;
    while (size < slots->slot_size) size *= 2;
    char* run = take_run(size);
    if (run == nullptr) return nullptr;
    slots->next = run;
    slots->end = run + size;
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
