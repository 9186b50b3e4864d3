/*
 * Checks XmlReader against small documents by turning each document's events into one line of
 * words and comparing it with the expected line. The table covers what the build log writes and
 * the inputs that must end in MALFORMED; a second test looks up attributes by name.
 */
#include "log/xml_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quorl {
namespace {

// The events of `document`, one word each: "<name a=v>" for a start, "</name>" for an end,
// "'text'" for text, then "done" or "malformed".
std::string events_of(const std::string& document) {
  // fmemopen reads the string's own bytes without a copy, so `document` must outlive the stream;
  // the cast only satisfies its signature, as mode "r" does not write.
  FILE* stream = fmemopen(const_cast<char*>(document.data()), document.size(), "r");
  if (stream == nullptr) return "no stream";
  XmlReader reader(stream);
  std::string out;
  for (;;) {
    switch (reader.next()) {
      case XmlEvent::START:
        out += "<" + reader.name();
        for (const auto& [key, value] : reader.attributes()) out += " " + key + "=" + value;
        out += "> ";
        continue;
      case XmlEvent::END: out += "</" + reader.name() + "> "; continue;
      case XmlEvent::TEXT: out += "'" + reader.text() + "' "; continue;
      case XmlEvent::DONE: out += "done"; break;
      case XmlEvent::MALFORMED: out += "malformed"; break;
    }
    // Only DONE and MALFORMED reach here, so nothing after the point where the reader gave up is
    // read.
    break;
  }
  std::fclose(stream);
  return out;
}

TEST(XmlReader, ReadsWhatTheBuildLogWrites) {
  struct Case {
    const char* what;
    std::string document;
    std::string events;
  };
  // The declaration yields no event, but the newline after it does. A malformed input ends the
  // line where the reader stopped, so events before that point, like "<a>", still show.
  const Case cases[] = {
      {"declaration and prefixes", "<?xml version=\"1.0\"?>\n<qn:a qn:x=\"1\">t</qn:a>",
       "'\n' <a x=1> 't' </a> done"},
      {"an empty element", "<a><b y='2'/></a>", "<a> <b y=2> </b> </a> done"},
      {"named references", "<a v=\"&lt;&amp;&gt;&quot;&apos;\">&lt;x&gt;</a>",
       "<a v=<&>\"'> '<x>' </a> done"},
      {"character references", "<a>&#65;&#x263A;&#x1F600;</a>",
       "<a> 'A\xE2\x98\xBA\xF0\x9F\x98\x80' </a> done"},
      {"inline elements keep the text around them", "<o>ab<c v=\"1\"/>cd</o>",
       "<o> 'ab' <c v=1> </c> 'cd' </o> done"},
      {"a comment", "<a><!-- note --></a>", "<a> </a> done"},
      {"an unknown reference", "<a>&nbsp;</a>", "<a> malformed"},
      {"a reference to 0", "<a>&#0;</a>", "<a> malformed"},
      {"an attribute without quotes", "<a v=1>", "malformed"},
      {"a tag cut short", "<a v=\"1", "malformed"},
      {"an end tag with junk", "<a></a x>", "<a> malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(events_of(c.document), c.events);
  }
}

TEST(XmlReader, AnAttributeIsFoundByItsNameWithoutPrefix) {
  // The empty element gives START first, so its attributes can be read after a single next();
  // "xml:space" is found as "space".
  const std::string document = "<job name=\"j\" xml:space=\"preserve\"/>";
  FILE* stream = fmemopen(const_cast<char*>(document.data()), document.size(), "r");
  ASSERT_NE(stream, nullptr);
  XmlReader reader(stream);
  ASSERT_EQ(reader.next(), XmlEvent::START);
  ASSERT_NE(reader.attribute("name"), nullptr);
  EXPECT_EQ(*reader.attribute("name"), "j");
  ASSERT_NE(reader.attribute("space"), nullptr);
  // An absent attribute gives null, not an empty value.
  EXPECT_EQ(reader.attribute("status"), nullptr);
  std::fclose(stream);
}

}  // namespace
}  // namespace quorl
