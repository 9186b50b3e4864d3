/*
 * Checks both parsers against exact nanosecond values and against texts they must refuse.
 */
#include "report/log_time.h"

#include <gtest/gtest.h>

#include <string>

namespace quorl {
namespace {

constexpr int64_t SECOND = 1000000000;

TEST(LogTime, PointsInTime) {
  struct Case {
    std::string text;
    bool read;
    int64_t expected;
  };
  // 2024-03-05T13:07:09Z is 1709644029 seconds after the epoch.
  const Case cases[] = {
      {"2024-03-05T14:07:09.25+01:00", true, 1709644029 * SECOND + 250000000},
      {"2024-03-05T08:07:09.0-05:00", true, 1709644029 * SECOND},
      {"2024-03-05T13:07:09.000000001-00:00", true, 1709644029 * SECOND + 1},
      {"2024-03-05T13:07:09", true, 1709644029 * SECOND},
      {"1970-01-01T00:00:00.0-00:00", true, 0},
      {"1969-12-31T23:59:59.5-00:00", true, -SECOND / 2},
      {"2000-02-29T00:00:00.0-00:00", true, 951782400 * SECOND},
      {"", false, 0},
      {"2024-03-05 14:07:09", false, 0},
      {"2024-13-05T14:07:09.0+01:00", false, 0},
      {"2024-03-05T14:07:09.+01:00", false, 0},
      {"2024-03-05T14:07:09.0000000001+01:00", false, 0},
      {"2024-03-05T14:07:09.0+0100", false, 0},
      {"2024-03-05T14:07:09.0+01:00 ", false, 0},
  };
  // The refused cases cover a space in place of the T, month 13, a point with no digits, ten
  // fraction digits, an offset without its colon and a trailing space.
  for (const Case& c : cases) {
    // The value is seeded with something no case expects, so a parse that reports success without
    // writing a result is caught.
    int64_t nanoseconds = -7;
    EXPECT_EQ(parse_log_time(c.text, &nanoseconds), c.read) << c.text;
    if (c.read) {
      EXPECT_EQ(nanoseconds, c.expected) << c.text;
    }
  }
}

TEST(LogTime, Durations) {
  struct Case {
    std::string text;
    bool read;
    int64_t expected;
  };
  const Case cases[] = {
      {"3.0", true, 3 * SECOND},
      {"2.5", true, 2 * SECOND + SECOND / 2},
      {"0.000000001", true, 1},
      {"12", true, 12 * SECOND},
      {"86400.123456789", true, 86400 * SECOND + 123456789},
      {"", false, 0},
      {".5", false, 0},
      {"1.", false, 0},
      {"-1.0", false, 0},
      {"1.5s", false, 0},
      {"1234567890123.0", false, 0},
  };
  // Refused: no digit before the point, none after it, a sign, a unit suffix, and thirteen digits
  // of seconds, one past the limit.
  for (const Case& c : cases) {
    int64_t nanoseconds = -7;
    EXPECT_EQ(parse_log_duration(c.text, &nanoseconds), c.read) << c.text;
    if (c.read) {
      EXPECT_EQ(nanoseconds, c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorl
