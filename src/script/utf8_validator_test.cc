/*
 * Table-driven test of Utf8Validator: each row's bytes go through first_refused, which gives the
 * index of the first refused byte and, when every byte is taken, whether the text ended between
 * characters. Rows cover accepted two-, three- and four-byte forms and each refused kind: overlong
 * forms, surrogates, code points above U+10FFFF, invalid lead bytes, and stray or missing
 * continuation bytes.
 */
#include "script/utf8_validator.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

// Feeds every byte; the index of the first refused one, or -1 when all were taken. `idle` tells
// whether the text ended between characters.
int first_refused(const std::string& bytes, bool* idle) {
  Utf8Validator validator;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Returns at the first refusal, so `idle` is written only when every byte was taken.
    if (!validator.feed(static_cast<uint8_t>(bytes[i]))) return static_cast<int>(i);
  }
  *idle = validator.idle();
  return -1;
}

TEST(Utf8Validator, AcceptsAndRefuses) {
  struct Row {
    const char* what;
    std::string bytes;
    int refused;   // -1: every byte taken
    bool idle;     // when every byte was taken
  } rows[] = {
      {"ASCII", "plain text\t~\x7F", -1, true},
      {"two bytes", "\xC2\x80\xDF\xBF", -1, true},
      {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBF", -1, true},
      {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", -1, true},
      {"last code point before the surrogates", "\xED\x9F\xBF", -1, true},
      {"cut short", "a\xE2\x82", -1, false},
      {"overlong C0", "\xC0\xAF", 0, false},
      {"overlong C1", "a\xC1\x81", 1, false},
      {"overlong three bytes", "\xE0\x9F\xBF", 1, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 1, false},
      {"surrogate", "\xED\xA0\x80", 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false},
      {"F5 lead", "\xF5\x80\x80\x80", 0, false},
      {"FF", "\xFF", 0, false},
      {"lone continuation", "a\x80", 1, false},
      {"missing continuation", "\xC3(", 1, false},
      {"third byte out of range", "\xE2\x82(", 2, false},
      {"a range applies to the second byte only", "\xE0\xA0\xBF\xED\x80\xBF", -1, true},
  };
  for (const Row& row : rows) {
    // Starts false so that a refused row still leaves a defined value.
    bool idle = false;
    EXPECT_EQ(first_refused(row.bytes, &idle), row.refused) << row.what;
    // A text can be fully taken yet not idle: in "cut short", E2 82 still expects one continuation
    // byte.
    if (row.refused < 0) {
      EXPECT_EQ(idle, row.idle) << row.what;
    }
  }
}

}  // namespace
}  // namespace quorl
