/*
 * Tests the XML text helpers by running each writer against an in-memory stream and each formatter
 * through format_message, then comparing the bytes produced with expected strings. The tables
 * cover escaping, replacement of what XML cannot carry, rendering of fractions and durations,
 * local times under several TZ settings, and the tag layout the element writers produce.
 */
#include "log/xml_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/xml_element.h"
#include "text/format.h"

namespace quorl {
namespace {

// Runs `write` against an in-memory stream and returns what it wrote.
template <typename Write>
std::string written(Write write) {
  char* buffer = nullptr;
  size_t size = 0;
  // open_memstream grows `buffer` as it is written; `buffer` and `size` are final only after
  // fclose, and the caller frees the buffer.
  FILE* stream = open_memstream(&buffer, &size);
  EXPECT_TRUE(write(stream));
  std::fclose(stream);
  std::string out(buffer, size);
  std::free(buffer);
  return out;
}

std::string formatted(ValueFormatter formatter, const void* value) {
  char buffer[128];
  // One less than the returned count is kept, which leaves out the terminator.
  uint32_t length = format_message(buffer, sizeof buffer, "{0}", {{formatter, value}}) - 1;
  return {buffer, length};
}

TEST(XmlText, Escaping) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"<&>", "&lt;&amp;&gt;"},
      {"say \"it's\"", "say &quot;it&apos;s&quot;"},
      {"\x01\t\xC3\xA9\xFF", "\x01\t\xC3\xA9\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written([&](FILE* s) { return xml_escape_text(c.input.c_str(), s); }), c.expected);
  }
  // Wide texts: UTF-16LE units, a surrogate pair among them.
  std::string wide = log_text("a<\xF0\x9F\x98\x80", TextEncoding::UTF16LE);
  EXPECT_EQ(written([&](FILE* s) { return xml_escape_log_text(wide, TextEncoding::UTF16LE, s); }),
            "a&lt;\xF0\x9F\x98\x80");
}

TEST(XmlText, CheckedTextsCarryOnlyWhatXmlCan) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string input;
    bool wide;
    std::string expected;
  };
  // Each bad byte of a narrow text becomes its own U+FFFD, because the scan moves on by one byte.
  // An overlong form, an encoded surrogate, a value above U+10FFFF and a cut-short sequence
  // therefore give one R per byte, while U+FFFE and U+FFFF are well-formed and cost one R each.
  // DEL passes, since only bytes below 0x20 are refused.
  const Case cases[] = {
      {"plain <text>", false, "plain &lt;text&gt;"},
      {"tab\tline\ncr\r", false, "tab\tline\ncr\r"},
      {std::string("nul\0bell\x07", 9), false, "nul" + R + "bell" + R},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F", false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"},
      {"\xC3(", false, R + "("},                          // a lead without its continuation
      {"\xC0\xAF", false, R + R},                          // an overlong form
      {"\xED\xA0\x80", false, R + R + R},                  // an encoded surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},          // above U+10FFFF
      {"\xEF\xBF\xBE\xEF\xBF\xBF", false, R + R},          // U+FFFE, U+FFFF
      {"\xE2\x82", false, R + R},                          // cut short
      {std::string("\x00\xD8\x41\x00", 4), true, R + "A"},  // a lone high surrogate
      {std::string("\x3D\xD8\x00\xDE\x01\x00", 6), true, "\xF0\x9F\x98\x80" + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written([&](FILE* s) {
                return xml_escape_checked_text(c.input, text_encoding(c.wide), s);
              }),
              c.expected)
        << c.input;
  }
}

TEST(XmlText, FractionsAndDurations) {
  struct Case {
    uint64_t seconds;
    uint32_t nanoseconds;
    const char* fraction;
    const char* duration;
  };
  const Case cases[] = {
      {3, 0, "0", "3.0"},
      {0, 500000000, "5", "0.5"},
      {2, 120000000, "12", "2.12"},
      {10, 1, "000000001", "10.000000001"},
      {18446744073u, 999999999, "999999999", "18446744073.999999999"},
  };
  for (const Case& c : cases) {
    char buffer[10];
    uint32_t length = nanosecond_fraction(c.nanoseconds, buffer);
    EXPECT_EQ(std::string(buffer, length), c.fraction);
    // The terminator is checked as well as the count.
    EXPECT_EQ(std::string(buffer), c.fraction);
    Seconds span{c.seconds, c.nanoseconds};
    EXPECT_EQ(formatted(format_seconds, &span), c.duration);
    // A formatter given exactly the room of its text writes all of it and no terminator.
    char exact[32];
    // The '#' filling shows that nothing, not even a terminator, is written past `size`.
    std::memset(exact, '#', sizeof exact);
    uint32_t size = static_cast<uint32_t>(std::strlen(c.duration));
    EXPECT_EQ(format_seconds(&span, exact, size), size);
    EXPECT_EQ(std::string(exact, size + 1), std::string(c.duration) + "#");
    uint64_t elapsed = c.seconds * 1000000000u + c.nanoseconds;
    // The largest row's 18446744073 s times 1e9 exceeds the uint64_t range, so only the small rows
    // are run through format_elapsed.
    if (c.seconds < 1000) {
      EXPECT_EQ(formatted(format_elapsed, &elapsed), c.duration);
    }
  }
  EXPECT_EQ(log_time_difference({12, 500000000}, {10, 0}).seconds, 2u);
  EXPECT_EQ(log_time_difference({12, 500000000}, {10, 0}).nanoseconds, 500000000u);
  // {12, 100000000} minus {10, 900000000} borrows a second, leaving one second and 200000000 ns.
  EXPECT_EQ(log_time_difference({12, 100000000}, {10, 900000000}).nanoseconds, 200000000u);
}

TEST(XmlText, LocalTimeUsesTheStandardZoneOffset) {
  // TZ is saved here and restored after the table, so the other tests see the zone they started
  // with.
  const char* previous = std::getenv("TZ");
  std::string saved = previous != nullptr ? previous : "";
  struct Case {
    const char* tz;
    LogTime time;
    const char* expected;
  };
  // 2024-03-05T13:07:09Z.
  const Case cases[] = {
      {"UTC0", {1709644029, 250000000}, "2024-03-05T13:07:09.25-00:00"},
      {"CET-1", {1709644029, 250000000}, "2024-03-05T14:07:09.25+01:00"},
      {"EST5", {1709644029, 0}, "2024-03-05T08:07:09.0-05:00"},
      {"IST-5:30", {1709644029, 1}, "2024-03-05T18:37:09.000000001+05:30"},
      {"NST3:30", {1709644029, 0}, "2024-03-05T09:37:09.0-03:30"},
      // Summer time moves the clock but not the offset, which is the standard one.
      {"CET-1CEST,M3.5.0,M10.5.0/3", {1719835200, 0}, "2024-07-01T14:00:00.0+01:00"},
  };
  for (const Case& c : cases) {
    // In a POSIX TZ the sign is reversed, so "CET-1" is one hour east and gives "+01:00"; tzset
    // makes the new TZ take effect.
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(formatted(format_local_time, &c.time), c.expected) << c.tz;
  }
  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(XmlElement, SerialisationRule) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {"empty element with attributes",
       written([](FILE* s) {
         // Each chain stops at the first writer that fails, and `written` reports that false.
         return xml_begin_start_tag(s, XmlElement::PREFIX_ENVIRONMENT) &&
                xml_attribute_escaped(s, "name", "A&B") && xml_attribute(s, "value", "") &&
                xml_end_empty(s, XmlElement::PREFIX_ENVIRONMENT);
       }),
       "    <qn:PrefixEnvironment name=\"A&amp;B\" value=\"\"/>\n"},
      {"element content",
       written([](FILE* s) {
         // Element content puts the child on its own line, indented one step deeper than its
         // parent, and the closing tag on its own line.
         return xml_begin_start_tag(s, XmlElement::MACHINE) && xml_attribute(s, "name", "m") &&
                xml_end_start_tag(s, XmlContent::ELEMENTS) &&
                xml_begin_start_tag(s, XmlElement::HOP) && xml_end_empty(s, XmlElement::HOP) &&
                xml_closing_tag(s, XmlElement::MACHINE, XmlContent::ELEMENTS);
       }),
       "  <qn:machine name=\"m\">\n    <qn:hop/>\n  </qn:machine>\n"},
      {"text content",
       written([](FILE* s) {
         // Text content stays on the tag's line, escaped by xml_escape_text, and the newline comes
         // only after the closing tag.
         return xml_begin_start_tag(s, XmlElement::OUTPUT) &&
                xml_end_start_tag(s, XmlContent::TEXT) && xml_escape_text("a<b", s) &&
                xml_closing_tag(s, XmlElement::OUTPUT, XmlContent::TEXT);
       }),
       "    <qn:output>a&lt;b</qn:output>\n"},
      {"no newline after a reset error",
       written([](FILE* s) {
         // This element ends without the newline that the other block elements get.
         return xml_begin_start_tag(s, XmlElement::OUTPUT_RESET_ERROR) &&
                xml_attribute(s, "error", "invalid job") &&
                xml_end_empty(s, XmlElement::OUTPUT_RESET_ERROR);
       }),
       "    <qn:OutputResetError error=\"invalid job\"/>"},
      {"inline element",
       written([](FILE* s) {
         // An inline element gets neither indentation nor a newline, so it can sit inside a line
         // of text.
         return xml_begin_start_tag(s, XmlElement::THROTTLE) &&
                xml_attribute(s, "ThrottleOnElapsed", "1.5") &&
                xml_end_empty(s, XmlElement::THROTTLE);
       }),
       "<qn:throttle ThrottleOnElapsed=\"1.5\"/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.output, c.expected) << c.name;
}

}  // namespace
}  // namespace quorl
