/*
 * Parses the fixed timestamp and duration forms of the build log by hand into signed nanoseconds.
 * Small readers advance a shared position only when they match, and parse_log_time chains them
 * over the text. It then turns the calendar date into days since the epoch and subtracts the zone
 * offset.
 */
#include "report/log_time.h"

namespace quorl {
namespace {

constexpr int64_t NANOSECONDS = 1000000000;

// Reads exactly `count` decimal digits at `*at`.
bool take_digits(std::string_view text, size_t* at, size_t count, int64_t* value) {
  // Callers never let *at pass the end, so the subtraction cannot wrap. With fewer than `count`
  // characters left it fails, and *at and *value change only on success.
  if (text.size() - *at < count) return false;
  int64_t result = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[*at + i];
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *at += count;
  *value = result;
  return true;
}

bool take_char(std::string_view text, size_t* at, char expected) {
  if (*at >= text.size() || text[*at] != expected) return false;
  ++*at;
  return true;
}

// A point and one to nine digits, as nanoseconds; nothing at all is a fraction of 0.
bool take_fraction(std::string_view text, size_t* at, int64_t* nanoseconds) {
  *nanoseconds = 0;
  if (!take_char(text, at, '.')) return true;
  // The first digit is worth 10^8 ns: ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000.
  int64_t scale = NANOSECONDS / 10;
  size_t digits = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    // A tenth digit makes the parse fail instead of being dropped.
    if (++digits > 9) return false;
    *nanoseconds += (text[*at] - '0') * scale;
    scale /= 10;
    ++*at;
  }
  // A point with no digit after it fails.
  return digits > 0;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Years are counted from March, so the leap day is the last day of the year; 146097 is the
  // number of days in 400 Gregorian years. Trace for 1970-01-01: year 1969, era 4, year_of_era
  // 369, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 = 719468, so the result is 0.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

bool parse_log_time(std::string_view text, int64_t* nanoseconds) {
  size_t at = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  if (!take_digits(text, &at, 4, &year) || !take_char(text, &at, '-') ||
      !take_digits(text, &at, 2, &month) || !take_char(text, &at, '-') ||
      !take_digits(text, &at, 2, &day) || !take_char(text, &at, 'T') ||
      !take_digits(text, &at, 2, &hour) || !take_char(text, &at, ':') ||
      !take_digits(text, &at, 2, &minute) || !take_char(text, &at, ':') ||
      !take_digits(text, &at, 2, &second) || !take_fraction(text, &at, &fraction)) {
    return false;
  }
  // Only the ranges are checked, not the length of the month, and a second of 60 is accepted.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  int64_t offset = 0;
  // Anything after the time must be exactly a sign and HH:MM reaching the end of the text. With no
  // offset the time is taken as UTC.
  if (at < text.size()) {
    const char sign = text[at++];
    int64_t offset_hours = 0, offset_minutes = 0;
    if ((sign != '+' && sign != '-') || !take_digits(text, &at, 2, &offset_hours) ||
        !take_char(text, &at, ':') || !take_digits(text, &at, 2, &offset_minutes) ||
        at != text.size()) {
      return false;
    }
    // The offset is subtracted below to reach UTC: +01:00 is 3600 s, so 14:07:09+01:00 becomes
    // 13:07:09.
    offset = (offset_hours * 60 + offset_minutes) * 60 * (sign == '+' ? 1 : -1);
  }
  // Before the epoch the seconds are negative and the fraction still adds: 23:59:59.5 on
  // 1969-12-31 is -1 s + 500000000 ns = -500000000.
  const int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  *nanoseconds = seconds * NANOSECONDS + fraction;
  return true;
}

bool parse_log_duration(std::string_view text, int64_t* nanoseconds) {
  size_t at = 0;
  int64_t seconds = 0;
  size_t digits = 0;
  // Only unsigned digits are read. At least one is needed before the optional fraction, and
  // nothing may follow it.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Twelve digits of seconds are over 30 000 years: enough, and far from overflow.
    if (++digits > 12) return false;
    seconds = seconds * 10 + (text[at++] - '0');
  }
  int64_t fraction = 0;
  if (digits == 0 || !take_fraction(text, &at, &fraction) || at != text.size()) return false;
  *nanoseconds = seconds * NANOSECONDS + fraction;
  return true;
}

}  // namespace quorl
