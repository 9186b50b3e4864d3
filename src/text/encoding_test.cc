#include "text/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

TEST(Encoding, LittleEndianNumbers) {
  const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};
  struct Row {
    size_t size;
    uint64_t value;
  } rows[] = {
      {0, 0}, {1, 0x01}, {2, 0x0201}, {4, 0x04030201}, {8, 0xFF07060504030201},
  };
  for (const Row& row : rows) EXPECT_EQ(load_little_endian(bytes, row.size), row.value) << row.size;
  EXPECT_EQ(load_le16(bytes + 6), 0xFF07);
  EXPECT_EQ(le16_at(std::string("\x34\x12\x78", 3), 0), 0x1234);
  EXPECT_EQ(le16_at(std::string("\x34\x12\x78", 3), 2), 0) << "half a unit";
  EXPECT_EQ(le16_at(std::string("\x34\x12", 2), 2), 0) << "past the end";
}

TEST(Encoding, Utf16LittleEndianToUtf8) {
  struct Row {
    const char* what;
    std::string units;
    std::string utf8;
  } rows[] = {
      {"empty", "", ""},
      {"ASCII", std::string("a\0/\0b\0", 6), "a/b"},
      {"two bytes", std::string("\xE9\0", 2), "\xC3\xA9"},
      {"three bytes", std::string("\xAC\x20", 2), "\xE2\x82\xAC"},
      {"surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"high surrogate at the end", std::string("a\0\x3D\xD8", 4), "a\xEF\xBF\xBD"},
      {"lone low surrogate", std::string("\x00\xDE", 2), "\xED\xB8\x80"},
      {"odd last byte", std::string("a\0b", 3), "a"},
      {"zero unit", std::string("\0\0", 2), std::string("\0", 1)},
  };
  for (const Row& row : rows) EXPECT_EQ(utf16le_to_utf8(row.units), row.utf8) << row.what;
}

TEST(Encoding, Utf8LeadBytes) {
  struct Row {
    uint8_t byte;
    bool valid;
    uint8_t continuations, low, high;
  } rows[] = {
      {0x00, true, 0, 0x80, 0xBF}, {0x7F, true, 0, 0x80, 0xBF},
      {0x80, false, 0, 0x80, 0xBF}, {0xBF, false, 0, 0x80, 0xBF},
      {0xC0, false, 0, 0x80, 0xBF}, {0xC1, false, 0, 0x80, 0xBF},  // overlong
      {0xC2, true, 1, 0x80, 0xBF}, {0xDF, true, 1, 0x80, 0xBF},
      {0xE0, true, 2, 0xA0, 0xBF},  // overlong below U+0800
      {0xE1, true, 2, 0x80, 0xBF}, {0xEC, true, 2, 0x80, 0xBF},
      {0xED, true, 2, 0x80, 0x9F},  // surrogates
      {0xEE, true, 2, 0x80, 0xBF}, {0xEF, true, 2, 0x80, 0xBF},
      {0xF0, true, 3, 0x90, 0xBF},  // overlong below U+10000
      {0xF3, true, 3, 0x80, 0xBF},
      {0xF4, true, 3, 0x80, 0x8F},  // above U+10FFFF
      {0xF5, false, 0, 0x80, 0xBF}, {0xFF, false, 0, 0x80, 0xBF},
  };
  for (const Row& row : rows) {
    Utf8Lead lead = utf8_lead(row.byte);
    EXPECT_EQ(lead.valid, row.valid) << int(row.byte);
    EXPECT_EQ(lead.continuations, row.continuations) << int(row.byte);
    if (row.valid && row.continuations > 0) {
      EXPECT_EQ(lead.low, row.low) << int(row.byte);
      EXPECT_EQ(lead.high, row.high) << int(row.byte);
    }
  }
  EXPECT_FALSE(is_utf8_continuation(0x7F));
  EXPECT_TRUE(is_utf8_continuation(0x80));
  EXPECT_TRUE(is_utf8_continuation(0xBF));
  EXPECT_FALSE(is_utf8_continuation(0xC0));
}

}  // namespace
}  // namespace quorl
