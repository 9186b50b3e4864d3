// Memory for records that a large build holds by the hundred thousand: carved from big chunks
// that the kernel may back with huge pages, instead of one heap allocation each.
#pragma once

#include <cstddef>

namespace quorl {

/// Size and alignment of a bulk chunk.
constexpr size_t BULK_CHUNK_SIZE = size_t{2} << 20;

/// A run of fixed-size slots. Slots are carved from bulk chunks in order; a slot given back is
/// taken again first. Chunks are never returned to the system (they stay reachable for leak
/// checkers). Zero-initialise with the slot size; main thread only.
struct BulkSlots {
  size_t slot_size;       // a multiple of 16, at most BULK_CHUNK_SIZE
  char* next = nullptr;   // the next never-used slot of the current chunk
  char* end = nullptr;    // the end of the current chunk
  void* free_head = nullptr;  // slots given back, linked through their first word
};

/// A slot of `slots->slot_size` bytes, aligned to 16 and to the largest power of two dividing
/// the slot size (up to the chunk size); uninitialised. Null when memory is short.
[[nodiscard]] void* bulk_slot_take(BulkSlots* slots);

/// Gives `slot` (from bulk_slot_take on the same `slots`) back for reuse.
void bulk_slot_give(BulkSlots* slots, void* slot);

}  // namespace quorl
