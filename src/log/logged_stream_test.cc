/*
 * Tests that bytes fed one at a time through a LoggedStream come out in the scratch file as the
 * expected indented "out" or "err" line elements. The first test runs a table of cases. Each case
 * feeds its pieces in order, finishes the stream, and compares the whole file with strings built
 * by the helpers below. The other tests cover inline elements, reset, and refusal of pending text
 * that would grow past 32 bits. Each stream goes through init, then feeds, then finish, then
 * destroy before its file is read back.
 */
#include "log/logged_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scoped_temp_files.h"

namespace quorl {
namespace {

class LoggedStreamTest : public ::testing::Test {
 protected:

  // Feeds each piece, finishes, and returns what the scratch file holds.
  std::string convert(const std::vector<std::string>& pieces) {
    // Every call gets a fresh scratch file, so each case's output stands alone.
    TempFile* scratch = temp_file_create("job", "stdout");
    EXPECT_NE(scratch, nullptr);
    LoggedStream stream;
    logged_stream_init(&stream, "out", scratch);
    for (const std::string& piece : pieces) {
      // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
      // that return void.
      for (char c : piece) EXPECT_TRUE(logged_stream_feed(&stream, static_cast<uint8_t>(c)));
    }
    EXPECT_TRUE(logged_stream_finish(&stream));
    logged_stream_destroy(&stream);
    // The file is read back through a separate ifstream, so buffered writes must reach the file
    // first.
    std::fflush(scratch->stream);
    std::ifstream in(scratch->path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test::ScopedTempFiles temp_files_;
};

// Builds the expected element with six spaces of indentation. A null eol leaves out the EOL
// attribute, and empty text gives a self-closing element with no xml:space.
std::string line(uint64_t offset, const char* eol, const std::string& text) {
  std::string out = "      <qn:out offset=\"" + std::to_string(offset) + "\"";
  if (eol != nullptr) out += std::string(" EOL=\"") + eol + "\"";
  if (text.empty()) return out + "/>\n";
  return out + " xml:space=\"preserve\">" + text + "</qn:out>\n";
}

std::string invalid(const char* hex) {
  return std::string("<qn:InvalidByte value=\"") + hex + "\"/>";
}

std::string code_point(const char* hex) {
  return std::string("<qn:CodePoint value=\"") + hex + "\"/>";
}

TEST_F(LoggedStreamTest, BytesBecomeLineElements) {
  // One full chunk; "300 characters in chunks" splits as 128 + 128 + 44, with lines at offsets 0,
  // 128 and 256.
  const std::string x128(128, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // Offsets are byte positions where a line starts. In "a\r\nb\n", "a" plus CR LF covers bytes 0
  // to 2, so "b" starts at 3. The expected outputs show that a final empty line with only a
  // pending line end is not written, while one followed by more text is.
  const Case cases[] = {
      {"CR LF and LF", {"a\r\nb\n"}, line(0, "CRNL", "a") + line(3, "NL", "b")},
      {"LF CR is one line end", {"a\n\rb"}, line(0, "NLCR", "a") + line(3, nullptr, "b")},
      {"a trailing empty line is not written", {"x\n\n"}, line(0, "NL", "x")},
      {"an empty line in the middle", {"x\n\ny"},
       line(0, "NL", "x") + line(2, "NL", "") + line(3, nullptr, "y")},
      {"two line ends alone", {"\n\n"}, line(0, "NL", "")},
      {"vertical tab, form feed, CR", {"a\vb\fc\rd"},
       line(0, "LINE TABULATION", "a") + line(2, "FORM FEED", "b") + line(4, "CR", "c") +
           line(6, nullptr, "d")},
      {"next line", {"a\xC2\x85" "b"}, line(0, "NEXT LINE", "a") + line(3, nullptr, "b")},
      {"line separator", {"a\xE2\x80\xA8" "b"},
       line(0, "LINE SEPARATOR", "a") + line(4, nullptr, "b")},
      {"paragraph separator", {"a\xE2\x80\xA9" "b"},
       line(0, "PARAGRAPH SEPARATOR", "a") + line(4, nullptr, "b")},
      {"line ends split across feeds", {"a\r", "\nb\xE2", "\x80", "\xA8" "c"},
       line(0, "CRNL", "a") + line(3, "LINE SEPARATOR", "b") + line(7, nullptr, "c")},
      {"lone C2 at the end", {"ab\xC2"},
       "      <qn:out offset=\"0\" xml:space=\"preserve\">ab" + invalid("c2") + "</qn:out>\n"},
      {"lone C2 on its own line is kept", {"a\n\xC2"},
       line(0, "NL", "a") + "      <qn:out offset=\"2\">" + invalid("c2") + "</qn:out>\n"},
      {"E2 80 then a letter", {"E2 80 41:\xE2\x80" "A"},
       line(0, nullptr, "E2 80 41:" + invalid("e2") + invalid("80") + invalid("41"))},
      {"C2 starting a two-byte character", {"\xC2\xA9"}, line(0, nullptr, "\xC2\xA9")},
      {"E2 starting a three-byte character", {"\xE2\x82\xAC"}, line(0, nullptr, "\xE2\x82\xAC")},
      {"broken sequence marks the breaking byte", {"\xC3" "A"},
       line(0, nullptr, invalid("c3") + invalid("41"))},
      {"four-byte character", {"\xF0\x9F\x98\x80"}, line(0, nullptr, "\xF0\x9F\x98\x80")},
      {"encoded surrogate", {"\xED\xA0\x80"},
       line(0, nullptr, invalid("ed") + invalid("a0") + invalid("80"))},
      {"overlong lead", {"\xC0\xAF"}, line(0, nullptr, invalid("c0") + invalid("af"))},
      {"held bytes at the end", {"\xF0\x9F\x98"},
       line(0, nullptr, invalid("f0") + invalid("9f") + invalid("98"))},
      {"control characters and TAB", {"\x01\t\x7F"},
       line(0, nullptr, code_point("1") + "\t" + code_point("7f"))},
      {"replacement character", {"\xEF\xBF\xBD"}, line(0, nullptr, code_point("fffd"))},
      {"noncharacters", {"\xEF\xB7\x90\xF4\x8F\xBF\xBF"},
       line(0, nullptr, code_point("fdd0") + code_point("10ffff"))},
      {"C1 control", {"\xC2\x80"}, line(0, nullptr, code_point("80"))},
      {"specials are escaped", {"<&>\"'"}, line(0, nullptr, "&lt;&amp;&gt;&quot;&apos;")},
      {"300 characters in chunks", {std::string(300, 'x')},
       line(0, nullptr, x128) + line(128, nullptr, x128) + line(256, nullptr, std::string(44, 'x'))},
      {"a chunk then its line end", {x128 + "\ny"},
       line(0, nullptr, x128) + line(128, "NL", "") + line(129, nullptr, "y")},
      {"invalid bytes count but start no chunk", {std::string(127, 'x') + "\xFF" + "yy\n"},
       line(0, "NL", std::string(127, 'x') + invalid("ff") + "yy")},
      {"multi-byte characters count once", {std::string(64, 'x') + [] {
         // 64 ASCII characters plus 64 two-byte characters make 128 characters but 192 bytes. The
         // chunk closes after 128 characters, and "z" starts at byte offset 192.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
         return s;
       }() + "z"},
       line(0, nullptr, std::string(64, 'x') + [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
         return s;
       }()) + line(192, nullptr, "z")},
  };
  // The case name is streamed into the failure message so a failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(convert(c.pieces), c.expected) << c.name;
}

// Checks that reset drops the unwritten "dropped", so the next line starts again at offset 0. It
// also checks that an appended element goes into the line text ahead of "hi" without moving the
// offset.
TEST_F(LoggedStreamTest, InlineElementsAndReset) {
  TempFile* scratch = temp_file_create("job", "stderr");
  ASSERT_NE(scratch, nullptr);
  LoggedStream stream;
  logged_stream_init(&stream, "err", scratch);
  for (char c : std::string("dropped")) ASSERT_TRUE(logged_stream_feed(&stream, c));
  logged_stream_reset(&stream);
  ASSERT_TRUE(logged_stream_append(&stream, "<qn:elapsed offset=\"0\" seconds=\"1.5\"/>"));
  for (char c : std::string("hi\n")) ASSERT_TRUE(logged_stream_feed(&stream, c));
  ASSERT_TRUE(logged_stream_finish(&stream));
  logged_stream_destroy(&stream);
  std::fflush(scratch->stream);
  std::ifstream in(scratch->path, std::ios::binary);
  std::string written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(written,
            "      <qn:err offset=\"0\" EOL=\"NL\" xml:space=\"preserve\">"
            "<qn:elapsed offset=\"0\" seconds=\"1.5\"/>hi</qn:err>\n");
}

TEST_F(LoggedStreamTest, PendingTextBeyondFourGigabytesIsRefused) {
  TempFile* scratch = temp_file_create("job", "stdout");
  ASSERT_NE(scratch, nullptr);
  LoggedStream stream;
  logged_stream_init(&stream, "out", scratch);
  // A line of invalid bytes just short of the 32-bit limit, without holding that much memory:
  // the next element would pass the limit and must be refused before anything is copied.
  stream.text_length = UINT32_MAX - 8;
  stream.text_capacity = UINT32_MAX - 4;
  // An InvalidByte element is far longer than the 8 bytes left below the 32-bit limit, so feeding
  // 0xFF must fail with NO_MEMORY.
  EXPECT_FALSE(logged_stream_feed(&stream, 0xFF));
  EXPECT_EQ(stream.error, LoggedStreamError::NO_MEMORY);
  // Text still null shows that the refusal came before any allocation.
  EXPECT_EQ(stream.text, nullptr);
  // Sets the length and capacity back to zero so the struct again matches its null text.
  stream.text_length = 0;
  stream.text_capacity = 0;
}

}  // namespace
}  // namespace quorl
