/*
 * Checks ByteReader's little-endian numbers and its narrow and wide terminated texts, including
 * that a failed read sets ran_out and consumes nothing.
 */
#include "protocol/byte_reader.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ByteReader, ReaderFailsWhenBytesRunOut) {
  std::string data("\x01\x02\x03\x04\x05\x06\x07", 7);
  ByteReader reader(bytes(data));
  uint32_t word = 0;
  uint16_t half = 0;
  uint8_t byte = 0;
  ASSERT_TRUE(reader.u32(&word));
  EXPECT_EQ(word, 0x04030201u);
  ASSERT_TRUE(reader.u16(&half));
  EXPECT_EQ(half, 0x0605);
  EXPECT_FALSE(reader.ran_out());
  EXPECT_FALSE(reader.u16(&half));
  EXPECT_TRUE(reader.ran_out());
  // After the failed u16, the one byte left (0x07) still reads as a u8, which shows the failure
  // took nothing; the next u8 then fails.
  ASSERT_TRUE(reader.u8(&byte));
  EXPECT_FALSE(reader.u8(&byte));
}

TEST(ByteReader, TextsNarrowAndWide) {
  struct Case {
    std::string data;
    bool wide;
    bool ok;
    std::string text;
    size_t left;
  };
  // left is what remains after the terminator, or the whole input when no text is found. For
  // "a\0b" wide, the unit "a\0" is not zero and only one byte follows it, so the read fails with 3
  // bytes left.
  const Case cases[] = {
      {std::string("abc\0rest", 8), false, true, "abc", 4},
      {std::string("\0", 1), false, true, "", 0},
      {"abc", false, false, "", 3},
      {std::string("a\0b\0\0\0x", 7), true, true, std::string("a\0b\0", 4), 1},
      // A 0 byte at an odd offset is part of a unit, not a terminator.
      {std::string("\0a\0\0", 4), true, true, std::string("\0a", 2), 0},
      {std::string("a\0b", 3), true, false, "", 3},
  };
  for (const Case& c : cases) {
    ByteReader reader(bytes(c.data));
    std::string_view text;
    EXPECT_EQ(reader.text(text_encoding(c.wide), &text), c.ok);
    EXPECT_EQ(reader.ran_out(), !c.ok);
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(reader.remaining(), c.left);
  }
}

}  // namespace
}  // namespace quorl
