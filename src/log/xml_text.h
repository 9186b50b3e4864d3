// Escaping and the renderings of times and durations in the build log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "log/log_record.h"

namespace quorl {

/// The entity that stands for `byte` in XML text and attributes ("&quot;", "&amp;", "&apos;",
/// "&lt;", "&gt;"), or null for any other byte.
const char* xml_entity(uint8_t byte);
/// Writes `byte`, or its entity for the five XML specials. False when the stream fails.
[[nodiscard]] bool xml_escape_byte(uint8_t byte, FILE* stream);
/// xml_escape_byte over a NUL-terminated text.
[[nodiscard]] bool xml_escape_text(const char* text, FILE* stream);
/// xml_escape_byte over counted bytes.
[[nodiscard]] bool xml_escape_bytes(std::string_view bytes, FILE* stream);
/// Escapes a log text: narrow texts byte by byte, wide (UTF-16LE) texts converted to UTF-8.
[[nodiscard]] bool xml_escape_log_text(std::string_view encoded, TextEncoding encoding,
                                       FILE* stream);
/// Like xml_escape_log_text, for texts that came from a build machine or a script: what XML
/// cannot carry (bytes that are not UTF-8, control characters other than TAB, LF and CR,
/// surrogates, U+FFFE and U+FFFF) is written as U+FFFD, so the document stays well-formed.
[[nodiscard]] bool xml_escape_checked_text(std::string_view encoded, TextEncoding encoding,
                                           FILE* stream);
/// The UTF-8 bytes of `text` with everything XML cannot carry replaced by U+FFFD (not escaped).
std::string xml_carried_text(std::string_view text);

/// Writes the nine digits of `nanoseconds` (below 1e9) without trailing zeros, keeping at
/// least one digit, and a terminator into `buffer`; returns the digit count.
uint32_t nanosecond_fraction(uint32_t nanoseconds, char buffer[10]);

/// A span of time: whole seconds and the nanoseconds beyond them.
struct Seconds {
  uint64_t seconds;
  uint32_t nanoseconds;
};

/// ValueFormatter over a Seconds: "{0}.{1}", seconds in decimal and the fraction.
uint32_t format_seconds(const void* value, char* dest, uint32_t capacity);
/// ValueFormatter over a uint64_t count of nanoseconds, as format_seconds.
uint32_t format_elapsed(const void* value, char* dest, uint32_t capacity);
/// ValueFormatter over a LogTime: local time as 2024-03-05T14:07:09.25+01:00. The offset is
/// the zone's standard offset (`timezone`), daylight saving left out.
uint32_t format_local_time(const void* value, char* dest, uint32_t capacity);

/// The difference `later` - `earlier`, borrowing a second when the nanoseconds need it; zero
/// when `later` is not after `earlier`.
Seconds log_time_difference(LogTime later, LogTime earlier);

}  // namespace quorl
