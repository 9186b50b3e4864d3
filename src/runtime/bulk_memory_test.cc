#include "runtime/bulk_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace quorl {
namespace {

TEST(BulkMemory, SlotsAreAlignedDistinctAndReused) {
  struct Case {
    size_t slot_size;
    uintptr_t alignment;
  };
  const Case cases[] = {{8, 8},
                        {16, 16},
                        {48, 16},
                        {640, 128},
                        {64 * 1024, 64 * 1024},
                        {96 * 1024, 32 * 1024},
                        {BULK_CHUNK_SIZE, BULK_CHUNK_SIZE}};
  constexpr size_t KINDS = std::size(cases);
  std::vector<BulkSlots> slots;
  for (const Case& c : cases) slots.push_back(BulkSlots{c.slot_size});
  // Every kind carves its runs from the same chunks: taken in turns, over more than one
  // chunk's worth for the small sizes and several chunks for the large ones, no two slots of
  // any kinds overlap.
  std::vector<std::vector<char*>> taken(KINDS);
  std::vector<std::pair<char*, char*>> spans;
  for (size_t round = 0; round < 3 * BULK_CHUNK_SIZE / 16 + 1; ++round) {
    for (size_t k = 0; k < KINDS; ++k) {
      const Case& c = cases[k];
      if (round >= 3 * BULK_CHUNK_SIZE / c.slot_size + 1) continue;
      auto* slot = static_cast<char*>(bulk_slot_take(&slots[k]));
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % c.alignment, 0u) << c.slot_size;
      std::memset(slot, static_cast<int>(round), c.slot_size);  // the whole slot is usable
      taken[k].push_back(slot);
      spans.emplace_back(slot, slot + c.slot_size);
    }
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first);
  for (size_t k = 0; k < KINDS; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.slot_size);
    for (size_t i = 0; i < taken[k].size(); ++i) {
      EXPECT_EQ(static_cast<unsigned char>(taken[k][i][c.slot_size - 1]),
                static_cast<unsigned char>(i));
    }
    bulk_slot_give(&slots[k], taken[k][3]);
    bulk_slot_give(&slots[k], taken[k][2]);
    auto* again_first = static_cast<char*>(bulk_slot_take(&slots[k]));
    auto* again_second = static_cast<char*>(bulk_slot_take(&slots[k]));
#if !defined(__SANITIZE_ADDRESS__)
    // Given back last, taken first. (With the address sanitizer every slot is a heap block of
    // its own, so that the sanitizer still sees each one.)
    EXPECT_EQ(again_first, taken[k][2]);
    EXPECT_EQ(again_second, taken[k][3]);
#endif
    taken[k][2] = again_first;
    taken[k][3] = again_second;
    for (char* slot : taken[k]) bulk_slot_give(&slots[k], slot);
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
