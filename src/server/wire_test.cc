/*
 * Checks request_text on a table of rows: a narrow text passing through, a wide text with a
 * surrogate pair, and wide texts refused for a lone surrogate or an odd byte count.
 */
#include "server/wire.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(Wire, RequestTexts) {
  struct Row {
    const char* what;
    std::string raw;
    TextEncoding encoding;
    bool valid;
    std::string utf8;
  } rows[] = {
      {"narrow", "caf\xC3\xA9", TextEncoding::UTF8, true, "caf\xC3\xA9"},
      {"wide", std::string("\xE9\0\x3D\xD8\x00\xDE", 6), TextEncoding::UTF16LE, true,
       "\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone high surrogate", std::string("\x00\xD8", 2), TextEncoding::UTF16LE, false, ""},
      {"lone low surrogate", std::string("\x00\xDC\x41\x00", 4), TextEncoding::UTF16LE, false, ""},
      {"odd length", std::string("\x41", 1), TextEncoding::UTF16LE, false, ""},
  };
  for (const Row& row : rows) {
    std::string out;
    // Validity is asserted first, since a refused conversion's output is not compared.
    ASSERT_EQ(request_text(row.raw, row.encoding, &out), row.valid) << row.what;
    if (row.valid) {
      EXPECT_EQ(out, row.utf8) << row.what;
    }
  }
}

}  // namespace
}  // namespace quorl
