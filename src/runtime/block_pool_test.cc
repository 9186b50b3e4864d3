/*
 * Exercises the block pool only through its public functions and block_pool_mapped_pages. Each
 * test starts and ends with block_pool_reset, so page counts begin at zero and no block outlives a
 * test. The tests check how many blocks of a class fit on one page, that a freed block and an
 * emptied page are taken again first, that large requests get a mapping each, and that many
 * mappings can be freed.
 */
#include "runtime/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace quorl {
namespace {

struct Block {
  PageDescriptor* descriptor;
  void* address;
};

class BlockPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { block_pool_reset(); }
  void TearDown() override { block_pool_reset(); }
  Block alloc(size_t size) {
    Block b{};
    EXPECT_TRUE(block_alloc(size, &b.descriptor, &b.address));
    // Through alloc, every test writes the full requested size, so a block that is too small or
    // unmapped shows up here.
    std::memset(b.address, 0x5A, size);  // the whole block is writable
    return b;
  }
};

TEST_F(BlockPoolTest, BlocksOfAClassShareAPage) {
  struct Row {
    size_t size;
    size_t per_page;
  };
  // For each row, blocks per page times the rounded class is 4096: 1 rounds to 16 (4096/16 = 256),
  // and 100 rounds to 128 (4096/128 = 32).
  const Row rows[] = {{1, 256}, {16, 256}, {17, 128}, {100, 32}, {512, 8}, {2048, 2}};
  for (const Row& row : rows) {
    block_pool_reset();
    std::vector<Block> blocks;
    std::set<void*> addresses;
    for (size_t i = 0; i < row.per_page; ++i) {
      blocks.push_back(alloc(row.size));
      addresses.insert(blocks.back().address);
    }
    EXPECT_EQ(addresses.size(), row.per_page) << row.size;
    EXPECT_EQ(block_pool_mapped_pages(), 1u) << row.size;
    // One block past a full page must map a second page.
    alloc(row.size);
    EXPECT_EQ(block_pool_mapped_pages(), 2u) << row.size;
  }
}

TEST_F(BlockPoolTest, FreedBlockIsReusedFirst) {
  Block a = alloc(64);
  alloc(64);
  block_free(a.descriptor, a.address);
  // 60 falls in the same class as 64, so the freed block a is handed out again.
  Block c = alloc(60);
  EXPECT_EQ(c.address, a.address);
}

TEST_F(BlockPoolTest, EmptiedPageServesTheNextClass) {
  Block a = alloc(32);
  Block b = alloc(32);
  EXPECT_EQ(block_pool_mapped_pages(), 1u);
  block_free(a.descriptor, a.address);
  block_free(b.descriptor, b.address);
  // The page stays mapped and is carved again for another class.
  EXPECT_EQ(block_pool_mapped_pages(), 1u);
  // 1000 belongs to another class, yet it lands at a's address on the one emptied page.
  Block c = alloc(1000);
  EXPECT_EQ(block_pool_mapped_pages(), 1u);
  EXPECT_EQ(c.address, a.address);
}

TEST_F(BlockPoolTest, LargeRequestsGetTheirOwnMapping) {
  Block big = alloc(5000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.address) % 4096, 0u);
  // 5000 bytes span two pages but count as one large mapping.
  EXPECT_EQ(block_pool_mapped_pages(), 1u);
  block_free(big.descriptor, big.address);
  EXPECT_EQ(block_pool_mapped_pages(), 0u);
}

TEST_F(BlockPoolTest, ManyPagesNeedFurtherDirectoriesAndGiveThemBack) {
  std::vector<Block> blocks;
  // Each size is above 2048 and different, so each is a large request and counts once.
  for (int i = 0; i < 300; ++i) blocks.push_back(alloc(2048 + 1 + i));  // 300 large mappings
  EXPECT_EQ(block_pool_mapped_pages(), 300u);
  for (const Block& b : blocks) block_free(b.descriptor, b.address);
  EXPECT_EQ(block_pool_mapped_pages(), 0u);
  // Still usable after directories came and went.
  Block again = alloc(16);
  EXPECT_NE(again.address, nullptr);
}

}  // namespace
}  // namespace quorl
