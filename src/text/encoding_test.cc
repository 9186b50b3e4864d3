/*
 * Table-driven checks of the byte-level helpers: little-endian loads, UTF-16LE to UTF-8 under each
 * BadUtf16 policy, UTF-8 to UTF-16LE under each BadUtf8 policy with a round trip, decoding and
 * encoding of single code points, and the UTF-8 lead-byte rules. Each table row carries its
 * expected result, and each failure message names its row (its text, byte or policy), so a failing
 * case can be traced back to the table.
 */
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

TEST(Encoding, LittleEndianNumbers) {
  // The last byte is FF, so the 8-byte load shows that the top byte lands in bits 56..63 of an
  // unsigned result.
  const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};
  struct Row {
    size_t size;
    uint64_t value;
  } rows[] = {
      {0, 0}, {1, 0x01}, {2, 0x0201}, {4, 0x04030201}, {8, 0xFF07060504030201},
  };
  // Bytes are folded from the last one down: for size 4 the value grows 04, 0403, 040302,
  // 04030201. Size 0 never enters the loop and yields 0.
  for (const Row& row : rows) EXPECT_EQ(load_little_endian(bytes, row.size), row.value) << row.size;
  EXPECT_EQ(load_le16(bytes + 6), 0xFF07);
  // Bytes 34 12 at offset 0 read as 0x1234. At offset 2 only one byte is left (2 + 1 >= 3), so
  // le16_at gives 0 rather than reading past the text.
  EXPECT_EQ(le16_at(std::string("\x34\x12\x78", 3), 0), 0x1234);
  EXPECT_EQ(le16_at(std::string("\x34\x12\x78", 3), 2), 0) << "half a unit";
  EXPECT_EQ(le16_at(std::string("\x34\x12", 2), 2), 0) << "past the end";
}

TEST(Encoding, Utf16LittleEndianToUtf8) {
  constexpr BadUtf16 BLIND = BadUtf16::PAIR_BLINDLY;
  constexpr BadUtf16 REPLACE = BadUtf16::REPLACE;
  constexpr BadUtf16 REFUSE = BadUtf16::REFUSE;
  // A refused conversion is compared as this marker, so one table covers both the policies that
  // refuse and those that never do.
  const std::string REFUSED = "(refused)";
  struct Row {
    const char* what;
    std::string units;
    BadUtf16 policy;
    std::string utf8;
  } rows[] = {
      {"empty", "", REFUSE, ""},
      {"ASCII", std::string("a\0/\0b\0", 6), REFUSE, "a/b"},
      {"two bytes", std::string("\xE9\0", 2), REFUSE, "\xC3\xA9"},
      {"three bytes", std::string("\xAC\x20", 2), REFUSE, "\xE2\x82\xAC"},
      {"zero unit", std::string("\0\0", 2), REFUSE, std::string("\0", 1)},
      {"surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), BLIND, "\xF0\x9F\x98\x80"},
      {"surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), REPLACE, "\xF0\x9F\x98\x80"},
      {"surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), REFUSE, "\xF0\x9F\x98\x80"},
      {"high surrogate at the end", std::string("a\0\x3D\xD8", 4), BLIND, "a\xEF\xBF\xBD"},
      {"high surrogate at the end", std::string("a\0\x3D\xD8", 4), REPLACE, "a\xEF\xBF\xBD"},
      {"high surrogate at the end", std::string("a\0\x3D\xD8", 4), REFUSE, REFUSED},
      {"high surrogate before a letter", std::string("\x00\xD8\x41\x00", 4), BLIND,
       "\xF0\x90\x81\x81"},
      {"high surrogate before a letter", std::string("\x00\xD8\x41\x00", 4), REPLACE,
       "\xEF\xBF\xBD"
       "A"},
      {"high surrogate before a letter", std::string("\x00\xD8\x41\x00", 4), REFUSE, REFUSED},
      {"lone low surrogate", std::string("\x00\xDE", 2), BLIND, "\xED\xB8\x80"},
      {"lone low surrogate", std::string("\x00\xDE", 2), REPLACE, "\xEF\xBF\xBD"},
      {"lone low surrogate", std::string("\x00\xDC\x41\x00", 4), REFUSE, REFUSED},
      {"odd last byte", std::string("a\0b", 3), BLIND, "a"},
      {"odd last byte", std::string("a\0b", 3), REPLACE, "a"},
      {"odd last byte", std::string("a\0b", 3), REFUSE, REFUSED},
  };
  for (const Row& row : rows) {
    std::string out;
    const bool converted = utf16le_to_utf8(row.units, row.policy, &out);
    EXPECT_EQ(converted ? out : REFUSED, row.utf8) << row.what << " " << int(row.policy);
    // The overload that returns a plain string is only for policies that never refuse, so REFUSE
    // rows skip it.
    if (row.policy != REFUSE) {
      EXPECT_EQ(utf16le_to_utf8(row.units, row.policy), row.utf8) << row.what;
    }
  }
}

// On malformed input the policies part ways. A stray 80 before 'a' is unit 0x0080 then 'a' under
// BYTE_ALONE, but under BYTE_LEADS it leads a pair: (0x80 & 0x1F) << 6 | (0x61 & 0x3F) = 0x21. A
// lone C3 gives 0xC0 (its bits 3 shifted up six) or 0x03 (only the bits it has).
TEST(Encoding, Utf8ToUtf16LittleEndian) {
  constexpr BadUtf8 ALONE = BadUtf8::BYTE_ALONE;
  constexpr BadUtf8 LEADS = BadUtf8::BYTE_LEADS;
  struct Row {
    const char* what;
    std::string utf8;
    BadUtf8 policy;
    std::string units;
  } rows[] = {
      {"ASCII", "a/b", ALONE, std::string("a\0/\0b\0", 6)},
      {"two bytes", "\xC3\xA9", LEADS, std::string("\xE9\0", 2)},
      {"three bytes", "\xE2\x82\xAC", ALONE, std::string("\xAC\x20", 2)},
      {"four bytes", "\xF0\x9F\x98\x80", ALONE, std::string("\x3D\xD8\x00\xDE", 4)},
      {"four bytes", "\xF0\x9F\x98\x80", LEADS, std::string("\x3D\xD8\x00\xDE", 4)},
      {"stray continuation",
       "\x80"
       "a",
       ALONE, std::string("\x80\0a\0", 4)},
      {"stray continuation",
       "\x80"
       "a",
       LEADS, std::string("\x21\0", 2)},
      {"cut short", "\xC3", ALONE, std::string("\xC0\0", 2)},
      {"cut short", "\xC3", LEADS, std::string("\x03\0", 2)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(utf8_to_utf16le(row.utf8, row.policy), row.units)
        << row.what << " " << int(row.policy);
  }
  // Valid UTF-8 must come back byte for byte after a trip through UTF-16LE, including a four-byte
  // sequence that becomes a surrogate pair, and REFUSE must accept every text utf8_to_utf16le
  // produced.
  const std::string samples[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80 emoji"};
  for (const std::string& sample : samples) {
    std::string back;
    ASSERT_TRUE(utf16le_to_utf8(utf8_to_utf16le(sample, ALONE), BadUtf16::REFUSE, &back));
    EXPECT_EQ(back, sample);
  }
}

TEST(Encoding, CodePoints) {
  struct DecodeRow {
    uint16_t first, second;
    BadUtf16 policy;
    uint32_t code_point, units;
    bool refused;
  };
  // D83D DE00 decodes to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate followed by 0
  // gives U+FFFD and uses 1 unit. Under PAIR_BLINDLY, D800 before 0x0041 still takes both units
  // and yields 0x10041. Under REFUSE a lone low surrogate reports refused, with U+FFFD as its code
  // point.
  const DecodeRow decode_rows[] = {
      {0x0041, 0x0042, BadUtf16::PAIR_BLINDLY, 0x41, 1, false},
      {0xD83D, 0xDE00, BadUtf16::PAIR_BLINDLY, 0x1F600, 2, false},
      {0xD83D, 0x0000, BadUtf16::PAIR_BLINDLY, 0xFFFD, 1, false},
      {0xDC00, 0x0041, BadUtf16::PAIR_BLINDLY, 0xDC00, 1, false},
      {0xDBFF, 0xDFFF, BadUtf16::PAIR_BLINDLY, 0x10FFFF, 2, false},
      {0xD800, 0x0041, BadUtf16::PAIR_BLINDLY, 0x10041, 2, false},
      {0xD800, 0x0041, BadUtf16::REPLACE, 0xFFFD, 1, false},
      {0xDC00, 0x0041, BadUtf16::REPLACE, 0xFFFD, 1, false},
      {0xDBFF, 0xDFFF, BadUtf16::REFUSE, 0x10FFFF, 2, false},
      {0xDC00, 0x0041, BadUtf16::REFUSE, 0xFFFD, 1, true},
  };
  for (const auto& row : decode_rows) {
    const DecodedUnits d = utf16_decode(row.first, row.second, row.policy);
    EXPECT_EQ(d.code_point, row.code_point) << std::hex << row.first;
    EXPECT_EQ(d.units, row.units) << std::hex << row.first;
    EXPECT_EQ(d.refused, row.refused) << std::hex << row.first;
  }
  struct EncodeRow {
    uint32_t code_point;
    std::string bytes;
  };
  // Each row sits on a length boundary (7F/80, 7FF/800, FFFF/10000) or at the top, 10FFFF. D800
  // shows a surrogate written as three bytes like any other value.
  const EncodeRow encode_rows[] = {
      {0x24, "\x24"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& row : encode_rows) {
    // Room for the 4 bytes utf8_encode may write; only the returned count of them is compared.
    char out[4];
    const uint32_t n = utf8_encode(row.code_point, out);
    EXPECT_EQ(std::string(out, n), row.bytes) << std::hex << row.code_point;
  }
}

TEST(Encoding, Utf8LeadBytes) {
  struct Row {
    uint8_t byte;
    bool valid;
    uint8_t continuations, low, high;
  } rows[] = {
      {0x00, true, 0, 0x80, 0xBF},  {0x7F, true, 0, 0x80, 0xBF},
      {0x80, false, 0, 0x80, 0xBF}, {0xBF, false, 0, 0x80, 0xBF},
      {0xC0, false, 0, 0x80, 0xBF}, {0xC1, false, 0, 0x80, 0xBF},  // overlong
      {0xC2, true, 1, 0x80, 0xBF},  {0xDF, true, 1, 0x80, 0xBF},
      {0xE0, true, 2, 0xA0, 0xBF},  // overlong below U+0800
      {0xE1, true, 2, 0x80, 0xBF},  {0xEC, true, 2, 0x80, 0xBF},
      {0xED, true, 2, 0x80, 0x9F},  // surrogates
      {0xEE, true, 2, 0x80, 0xBF},  {0xEF, true, 2, 0x80, 0xBF},
      {0xF0, true, 3, 0x90, 0xBF},                                // overlong below U+10000
      {0xF3, true, 3, 0x80, 0xBF},  {0xF4, true, 3, 0x80, 0x8F},  // above U+10FFFF
      {0xF5, false, 0, 0x80, 0xBF}, {0xFF, false, 0, 0x80, 0xBF},
  };
  for (const Row& row : rows) {
    Utf8Lead lead = utf8_lead(row.byte);
    EXPECT_EQ(lead.valid, row.valid) << int(row.byte);
    EXPECT_EQ(lead.continuations, row.continuations) << int(row.byte);
    // low and high matter only where continuation bytes follow, so ASCII and invalid leads are
    // checked for valid and continuations alone.
    if (row.valid && row.continuations > 0) {
      EXPECT_EQ(lead.low, row.low) << int(row.byte);
      EXPECT_EQ(lead.high, row.high) << int(row.byte);
    }
  }
  // The continuation range is exactly 80..BF: 7F and C0 sit just outside it.
  EXPECT_FALSE(is_utf8_continuation(0x7F));
  EXPECT_TRUE(is_utf8_continuation(0x80));
  EXPECT_TRUE(is_utf8_continuation(0xBF));
  EXPECT_FALSE(is_utf8_continuation(0xC0));
}

}  // namespace
}  // namespace quorl
