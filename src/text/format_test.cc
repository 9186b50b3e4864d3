/*
 * Checks format_message by first measuring each text with a null buffer and capacity 0, then
 * filling a buffer of exactly that size and comparing it with the expected text plus its
 * terminator. Rows cover placeholder order and reuse, escaped and unmatched braces, every value
 * formatter, counted texts and UTF-16 texts. A final sweep over every capacity checks where the
 * text is cut and that nothing is written past it.
 */
#include "text/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

std::string render(const char* format, std::initializer_list<FormatArg> args) {
  uint32_t size = format_message(nullptr, 0, format, args);
  // Pre-filled with AA, so any byte the second call fails to write would show in the result.
  std::string out(size, '\xAA');
  EXPECT_EQ(format_message(out.data(), size, format, args), size);
  EXPECT_EQ(out.back(), '\0');
  out.pop_back();
  return out;
}

TEST(FormatMessage, Placeholders) {
  // The extremes probe the longest renderings and the negative path; the zeros check that one
  // digit is still written.
  int32_t minus_five = -5, zero = 0, big = INT32_MIN;
  uint32_t octal = 420, hex = 255, u_zero = 0, u_max = UINT32_MAX;
  uint16_t u16 = 65535;
  uint8_t byte10 = 10, byte0 = 0;
  uint64_t u64 = UINT64_MAX, u64_zero = 0;
  // The first text holds a NUL at byte 3, so only "abc" is rendered. The empty one has null data
  // with length 0.
  CountedText counted{"abc\0def", 7};
  CountedText counted_short{"abcdef", 3};
  CountedText counted_empty{nullptr, 0};
  int32_t int_max = INT32_MAX;
  uint16_t u16_zero = 0;
  struct Row {
    const char* format;
    std::vector<FormatArg> args;
    std::string expected;
  };
  // "{{0}" gives a literal "{0}", "a}b" keeps its stray '}', "x{0" drops the unfinished
  // placeholder, "{}" reads index 0, and "{10}" reads a two-digit index.
  const Row rows[] = {
      {"Cannot parse {0}, {1}", {text_arg("a.qs"), text_arg("oops")}, "Cannot parse a.qs, oops"},
      {"{1} before {0}", {text_arg("x"), text_arg("y")}, "y before x"},
      {"{0}{0}", {text_arg("ab")}, "abab"},
      {"{{0}", {text_arg("unused")}, "{0}"},
      {"a}b", {}, "a}b"},
      {"x{0", {text_arg("never")}, "x"},
      {"", {}, ""},
      {"{0}", {int32_arg(minus_five)}, "-5"},
      {"{0}", {int32_arg(zero)}, "0"},
      {"{0}", {int32_arg(big)}, "-2147483648"},
      {"{0}", {{format_uint32_octal, &octal}}, "644"},
      {"{0}", {{format_uint32_hex, &hex}}, "ff"},
      {"{0}", {{format_uint32_hex, &u_zero}}, "0"},
      {"{0}", {uint32_arg(u_max)}, "4294967295"},
      {"{0}", {uint16_arg(u16)}, "65535"},
      {"{0}", {{format_byte_hex, &byte10}}, "0a"},
      {"{0}", {{format_byte_hex, &byte0}}, "00"},
      {"{0}", {uint64_arg(u64)}, "18446744073709551615"},
      {"{0}", {{format_uint64_octal, &u64}}, "1777777777777777777777"},
      {"{0}", {{format_uint64_hex, &u64}}, "ffffffffffffffff"},
      {"{0}", {{format_uint64_octal, &u64_zero}}, "0"},
      {"[{0}]", {counted_arg(counted)}, "[abc]"},
      {"[{0}]", {counted_arg(counted_short)}, "[abc]"},
      {"[{0}]", {counted_arg(counted_empty)}, "[]"},
      {"{0}", {int32_arg(int_max)}, "2147483647"},
      {"{0}", {{format_uint32_octal, &u_max}}, "37777777777"},
      {"{0}", {{format_uint32_octal, &u_zero}}, "0"},
      {"{0}", {uint16_arg(u16_zero)}, "0"},
      {"{0}", {uint64_arg(u64_zero)}, "0"},
      {"{0}", {{format_uint64_hex, &u64_zero}}, "0"},
      {"{}", {text_arg("zero")}, "zero"},
      {"{0}{{1}", {text_arg("a"), text_arg("b")}, "a{1}"},
      {"{10}", {text_arg("0"), text_arg("1"), text_arg("2"), text_arg("3"), text_arg("4"),
                text_arg("5"), text_arg("6"), text_arg("7"), text_arg("8"), text_arg("9"),
                text_arg("ten")},
       "ten"},
  };
  for (const Row& row : rows) {
    uint32_t size = format_message(nullptr, 0, row.format, row.args);
    std::string out(size, '\xAA');
    EXPECT_EQ(format_message(out.data(), size, row.format, row.args), size) << row.format;
    // The expected text gets a '\0' appended because format_message always terminates and counts
    // that byte in its result.
    EXPECT_EQ(out, row.expected + '\0') << row.format;
  }
}

TEST(FormatMessage, Utf16Text) {
  const uint16_t smile[] = {0x0048, 0xD83D, 0xDE00, 0};
  const uint16_t lone_high[] = {0xD83D, 0};
  const uint16_t two_byte[] = {0x00E9, 0x20AC, 0};
  // A surrogate pair becomes one four-byte sequence, and a lone high surrogate at the end becomes
  // U+FFFD (EF BF BD).
  EXPECT_EQ(render("{0}", {utf16_arg(smile)}), "H\xF0\x9F\x98\x80");
  EXPECT_EQ(render("{0}", {utf16_arg(lone_high)}), "\xEF\xBF\xBD");
  EXPECT_EQ(render("{0}", {utf16_arg(two_byte)}), "\xC3\xA9\xE2\x82\xAC");
}

// Every capacity from 0 to past the full size: the result never changes, nothing is written
// past the capacity, and the text is the full text cut to capacity - 1 bytes.
TEST(FormatMessage, TruncatesAtEveryCapacity) {
  int32_t number = -123;
  const uint16_t wide[] = {0x00E9, 0xD83D, 0xDE00, 0};
  const char* format = "ab {0} cd {1} {2} ef";
  std::initializer_list<FormatArg> args = {text_arg("text"), int32_arg(number), utf16_arg(wide)};
  // The full text is "ab text cd -123 " followed by é (2 bytes), the emoji (4 bytes) and " ef": 25
  // bytes in all, so size is 26.
  std::string full = render(format, args);
  uint32_t size = static_cast<uint32_t>(full.size() + 1);
  // Capacities run up to size + 2, so buffers larger than needed are covered too.
  for (uint32_t capacity = 0; capacity <= size + 2; ++capacity) {
    std::string buffer(size + 8, '\x55');
    // Capacity 0 gets a null buffer, which must neither be written nor change the returned size.
    EXPECT_EQ(format_message(capacity == 0 ? nullptr : buffer.data(), capacity, format, args), size);
    if (capacity == 0) {
      EXPECT_EQ(buffer, std::string(size + 8, '\x55'));
      continue;
    }
    // The cut is by bytes: capacity 18 keeps 17 bytes, ending inside the two bytes of é.
    uint32_t kept = capacity < size ? capacity - 1 : size - 1;
    EXPECT_EQ(buffer.substr(0, kept), full.substr(0, kept)) << capacity;
    EXPECT_EQ(buffer[kept], '\0') << capacity;
    // The 55 fill must survive from the capacity on.
    for (size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\x55') << capacity;
  }
}

}  // namespace
}  // namespace quorl
