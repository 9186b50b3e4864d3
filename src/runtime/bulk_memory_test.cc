#include "runtime/bulk_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace quorl {
namespace {

TEST(BulkMemory, SlotsAreAlignedDistinctAndReused) {
  struct Case {
    size_t slot_size;
    uintptr_t alignment;
  };
  const Case cases[] = {{16, 16}, {48, 16}, {640, 128}, {64 * 1024, 64 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot_size);
    BulkSlots slots{c.slot_size};
    std::vector<char*> taken;
    // More than one chunk's worth for the small sizes, several chunks for the large one.
    const size_t count = 3 * BULK_CHUNK_SIZE / c.slot_size + 1;
    for (size_t i = 0; i < count; ++i) {
      auto* slot = static_cast<char*>(bulk_slot_take(&slots));
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % c.alignment, 0u);
      std::memset(slot, static_cast<int>(i), c.slot_size);  // the whole slot is usable
      taken.push_back(slot);
    }
    std::set<char*> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), taken.size());
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(static_cast<unsigned char>(taken[i][c.slot_size - 1]), static_cast<unsigned char>(i));
    }
    bulk_slot_give(&slots, taken[5]);
    bulk_slot_give(&slots, taken[2]);
    auto* again_first = static_cast<char*>(bulk_slot_take(&slots));
    auto* again_second = static_cast<char*>(bulk_slot_take(&slots));
#if !defined(__SANITIZE_ADDRESS__)
    // Given back last, taken first. (With the address sanitizer every slot is a heap block of
    // its own, so that the sanitizer still sees each one.)
    EXPECT_EQ(again_first, taken[2]);
    EXPECT_EQ(again_second, taken[5]);
#endif
    taken[2] = again_first;
    taken[5] = again_second;
    for (char* slot : taken) bulk_slot_give(&slots, slot);
  }
}

TEST(BulkMemory, LargeArraysAreChunkAlignedAndZeroed) {
  const size_t sizes[] = {1, 4096, BULK_CHUNK_SIZE - 1, BULK_CHUNK_SIZE, 3 * BULK_CHUNK_SIZE + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    auto* array = static_cast<unsigned char*>(bulk_array_zeroed(size));
    ASSERT_NE(array, nullptr);
    if (size >= BULK_CHUNK_SIZE) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(array) % BULK_CHUNK_SIZE, 0u);
    }
    EXPECT_EQ(array[0], 0);
    EXPECT_EQ(array[size - 1], 0);
    EXPECT_EQ(array[size / 2], 0);
    std::free(array);
  }
}

}  // namespace
}  // namespace quorl
