/*
 * Checks that headers written to bytes read back unchanged, and that an appended header's length
 * includes its own eight bytes.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <array>

namespace quorl {
namespace {

TEST(Frame, HeaderBytesBothWays) {
  struct Case {
    FrameHeader header;
    std::string bytes;
  };
  // The mixed values show each field's byte order. The zero key with length 8 is a header-only
  // frame, and the all-0xFF row sets every field to its maximum.
  const Case cases[] = {
      {{0x11223344, 0xABCD, 0x000E}, std::string("\x44\x33\x22\x11\xCD\xAB\x0E\x00", 8)},
      {{0, 0, 8}, std::string("\0\0\0\0\0\0\x08\0", 8)},
      {{0xFFFFFFFF, 65535, 65535}, std::string(8, '\xFF')},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, FRAME_HEADER_SIZE> written{};
    write_frame_header(c.header, written);
    EXPECT_EQ(std::string(written.begin(), written.end()), c.bytes);
    std::array<uint8_t, FRAME_HEADER_SIZE> raw{};
    std::copy(c.bytes.begin(), c.bytes.end(), raw.begin());
    EXPECT_EQ(read_frame_header(raw), c.header);
  }
}

TEST(Frame, AppendedHeaderCountsItself) {
  std::string frame;
  // A payload of 6 plus the 8 header bytes gives the length 14, the 0x0E byte.
  append_frame_header(&frame, 0x11223344, 0xABCD, 6);
  EXPECT_EQ(frame, std::string("\x44\x33\x22\x11\xCD\xAB\x0E\x00", 8));
}

}  // namespace
}  // namespace quorl
