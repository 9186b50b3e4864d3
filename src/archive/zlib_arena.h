// Memory for a zlib stream reserved inside its owner's record, handed out through zlib's
// allocation functions so that compression cannot run out of memory halfway.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace quorl {

/// Compressor memory at window bits 15 and memory level 9: the state plus window, previous-link
/// table, hash heads and pending buffer (about 390 KB), with room for the library's alignment.
constexpr size_t DEFLATE_ARENA_SIZE = 416 * 1024;
/// Decompressor memory: the state plus one 32 KB window.
constexpr size_t INFLATE_ARENA_SIZE = 48 * 1024;

/// A fixed area carved into at most `MAX_AREAS` pieces; any further request gets none.
template <size_t SIZE>
struct ZlibArena {
  static constexpr uint32_t MAX_AREAS = 5;
  alignas(64) uint8_t bytes[SIZE];
  size_t used;
  uint32_t areas;

  static void* allocate(void* opaque, uInt items, uInt size) {
    auto* arena = static_cast<ZlibArena*>(opaque);
    size_t total = (static_cast<size_t>(items) * size + 63) & ~size_t(63);
    if (arena->areas >= MAX_AREAS || total > SIZE - arena->used) return Z_NULL;
    void* area = arena->bytes + arena->used;
    arena->used += total;
    ++arena->areas;
    return area;
  }
  static void release(void*, void*) {}

  /// Points `stream`'s allocation functions at this arena and makes it empty.
  void attach(z_stream* stream) {
    used = 0;
    areas = 0;
    stream->zalloc = allocate;
    stream->zfree = release;
    stream->opaque = this;
  }
};

}  // namespace quorl
