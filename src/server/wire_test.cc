#include "server/wire.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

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

}  // namespace
}  // namespace quorl
