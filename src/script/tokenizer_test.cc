#include <gtest/gtest.h>

#include <cstdint>

#include "script/tokenizer.h"

namespace quorl {
namespace {

TEST(Tokenizer, LineBufferGrowsGeometrically) {
  struct Row {
    const char* what;
    uint64_t capacity, needed, grown;
  } rows[] = {
      {"first step", 0, 10, LINE_BUFFER_STEP},
      {"one byte over a step doubles", LINE_BUFFER_STEP, LINE_BUFFER_STEP, 2 * LINE_BUFFER_STEP},
      {"a megabyte line from a megabyte", 1u << 20, 1u << 20, 2u << 20},
      {"a jump far ahead", LINE_BUFFER_STEP, 5u << 20, 8u << 20},
      {"capped below 4 GiB", 3u << 30, 3u << 30, UINT32_MAX},
      {"the longest countable line", 1u << 30, UINT32_MAX - 1u, UINT32_MAX},
      {"a line no length can count", 1u << 30, UINT32_MAX, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(grown_line_capacity(row.capacity, row.needed), row.grown) << row.what;
  }
}

TEST(Tokenizer, ALongLineIsCopiedAFewTimes) {
  // Each growth may copy the whole line: a 40 MiB line read in 8 KiB blocks is copied at most
  // a dozen times, not thousands.
  uint64_t capacity = LINE_BUFFER_STEP;
  int growths = 0;
  for (uint64_t length = 0; length < (40u << 20); length += SCRIPT_READ_BLOCK) {
    if (length + SCRIPT_READ_BLOCK + 1 > capacity) {
      capacity = grown_line_capacity(capacity, length + SCRIPT_READ_BLOCK);
      ++growths;
    }
  }
  EXPECT_LE(growths, 13);
}

}  // namespace
}  // namespace quorl
