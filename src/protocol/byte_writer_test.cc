/*
 * Checks that the string, vector and fixed-span targets produce identical little-endian bytes, and
 * that a fixed span leaves out a field whole once it overflows.
 */
#include "protocol/byte_writer.h"

#include <gtest/gtest.h>

#include <array>

namespace quorl {
namespace {

void write_fields(ByteWriter* writer) {
  writer->u8(0x01);
  writer->u16(0x0302);
  writer->u32(0x07060504);
  writer->u64(0x0F0E0D0C0B0A0908);
  writer->bytes(std::string_view("xy"));
}

// The fields take 1+2+4+8 bytes and then "xy". Their values are chosen so the bytes count up from
// 01 to 0F, which shows each field's low byte comes first.
const std::string FIELDS("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0Fxy", 17);

TEST(ByteWriter, EveryTargetGetsTheSameLittleEndianBytes) {
  std::string text;
  ByteWriter to_text(&text);
  write_fields(&to_text);
  EXPECT_EQ(text, FIELDS);

  std::vector<uint8_t> vector;
  ByteWriter to_vector(&vector);
  write_fields(&to_vector);
  EXPECT_EQ(std::string(vector.begin(), vector.end()), FIELDS);

  std::array<uint8_t, 17> fixed{};
  ByteWriter to_span{std::span<uint8_t>(fixed)};
  write_fields(&to_span);
  EXPECT_TRUE(to_span.ok());
  EXPECT_EQ(to_span.written(), 17u);
  EXPECT_EQ(std::string(fixed.begin(), fixed.end()), FIELDS);
}

// The first u32 takes 4 of the 6 bytes. The second needs 4 but only 2 are left, so it is dropped.
// The u8 would fit, but it is dropped because ok() is already false.
TEST(ByteWriter, FixedSpanLeavesOutWhatDoesNotFit) {
  std::array<uint8_t, 6> fixed{};
  ByteWriter writer{std::span<uint8_t>(fixed)};
  writer.u32(0x04030201);
  writer.u32(0x08070605);  // does not fit: nothing of it is written
  writer.u8(9);            // nor anything after a field that did not fit
  EXPECT_FALSE(writer.ok());
  EXPECT_EQ(writer.written(), 4u);
  EXPECT_EQ(std::string(fixed.begin(), fixed.end()), std::string("\x01\x02\x03\x04\0\0", 6));
}

}  // namespace
}  // namespace quorl
