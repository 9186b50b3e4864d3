/*
 * Checks both escapers against exact expected outputs for markup, quotes, control bytes,
 * multi-byte text and malformed byte sequences, and checks that every byte of each JSON result is
 * ASCII.
 */
#include "report/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

TEST(Escape, JsonStringsArePureAsciiAndCannotCloseAScript) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text 123", "\"plain text 123\""},
      {"</script><b>", "\"\\u003c/script\\u003e\\u003cb\\u003e\""},
      {"a \"q\" & 'b' \\", "\"a \\\"q\\\" \\u0026 \\u0027b\\u0027 \\\\\""},
      {"tab\tline\nret\r\x01\x7f", "\"tab\\tline\\nret\\u000d\\u0001\\u007f\""},
      {"\xc3\xa9t\xc3\xa9", "\"\\u00e9t\\u00e9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      // Bytes that are not UTF-8: a lone continuation, a cut sequence, an encoded surrogate.
      {"\x80", "\"\\ufffd\""},
      {"a\xe2\x80", "\"a\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(&out, c.text);
    EXPECT_EQ(out, c.expected) << c.text;
    // This check is separate from the exact comparison, so a new case whose expectation holds a
    // raw byte of 0x80 or above still fails.
    for (char byte : out) EXPECT_LT(static_cast<unsigned char>(byte), 0x80) << c.text;
  }
}

TEST(Escape, HtmlTextHasNoMarkup) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The expected output keeps U+FFFD as its raw UTF-8 bytes, not as a character reference, and tab
  // and newline pass through unchanged.
  const Case cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a \"q\" & 'b'", "a &quot;q&quot; &amp; &#39;b&#39;"},
      {"tab\tnew\nline", "tab\tnew\nline"},
      {"bell\x07 del\x7f c1\xc2\x85", "bell\xef\xbf\xbd del\xef\xbf\xbd c1\xef\xbf\xbd"},
      {"\xc3\xa9\xff", "\xc3\xa9\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_html_text(&out, c.text);
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quorl
