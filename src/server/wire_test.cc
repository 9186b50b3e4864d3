#include "server/wire.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Wire, ReaderFailsWhenBytesRunOut) {
  std::string data("\x01\x02\x03\x04\x05\x06\x07", 7);
  ByteReader reader(bytes(data));
  uint32_t word = 0;
  uint16_t half = 0;
  uint8_t byte = 0;
  ASSERT_TRUE(reader.u32(&word));
  EXPECT_EQ(word, 0x04030201u);
  ASSERT_TRUE(reader.u16(&half));
  EXPECT_EQ(half, 0x0605);
  EXPECT_FALSE(reader.u16(&half));
  ASSERT_TRUE(reader.u8(&byte));
  EXPECT_FALSE(reader.u8(&byte));
}

TEST(Wire, TextsNarrowAndWide) {
  struct Case {
    std::string data;
    bool wide;
    bool ok;
    std::string text;
    size_t left;
  };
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
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(reader.remaining(), c.left);
  }
}

TEST(Wire, Utf16Conversions) {
  const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80 emoji"};
  for (const std::string& sample : samples) {
    std::string back;
    ASSERT_TRUE(utf16le_to_utf8(utf8_to_utf16(sample), &back));
    EXPECT_EQ(back, sample);
  }
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));
  std::string out;
  EXPECT_FALSE(utf16le_to_utf8(std::string("\x00\xD8", 2), &out));          // lone high surrogate
  EXPECT_FALSE(utf16le_to_utf8(std::string("\x00\xDC\x41\x00", 4), &out));  // lone low surrogate
  EXPECT_FALSE(utf16le_to_utf8(std::string("\x41", 1), &out));              // odd length
}

TEST(Wire, FrameHeader) {
  std::string frame;
  append_frame_header(&frame, 0x11223344, 0xABCD, 6);
  EXPECT_EQ(frame, std::string("\x44\x33\x22\x11\xCD\xAB\x0E\x00", 8));
}

}  // namespace
}  // namespace quorl
