// Small blocks carved from whole pages in size classes of 16 to 2048 bytes; larger requests get
// a mapping of their own. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl {

struct PageDescriptor;

/// A block of at least `size` bytes. False when a page or mapping cannot be had.
[[nodiscard]] bool block_alloc(size_t size, PageDescriptor** descriptor, void** address);
/// Returns a block given by block_alloc.
void block_free(PageDescriptor* descriptor, void* address);
/// Frees every directory but the static one and makes the pool empty. Blocks still handed
/// out become invalid. Called at start-up.
void block_pool_reset();
/// The number of pages and large mappings the pool holds mapped (directories not counted).
uint32_t block_pool_mapped_pages();

}  // namespace quorl
