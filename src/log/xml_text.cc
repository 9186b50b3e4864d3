/*
 * Writes text into the build log as XML and renders times and durations for it. Plain escaping
 * replaces only the five XML specials, byte by byte. The checked path first validates UTF-8
 * sequence by sequence and rewrites what XML cannot carry as U+FFFD, then escapes the result. The
 * time formatters share one pattern: they build the text in a local buffer, copy at most
 * `capacity` bytes without a terminator, and return the full length whatever the room.
 */
#include "log/xml_text.h"

#include <cstring>
#include <ctime>

#include "text/encoding.h"
#include "text/format.h"

namespace quorl {

const char* xml_entity(uint8_t byte) {
  switch (byte) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

bool xml_escape_byte(uint8_t byte, FILE* stream) {
  const char* entity = xml_entity(byte);
  // A stream error from either call comes back as EOF and turns into false, so the callers stop at
  // the first failed byte.
  if (entity == nullptr) return std::fputc(byte, stream) != EOF;
  return std::fputs(entity, stream) != EOF;
}

bool xml_escape_text(const char* text, FILE* stream) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (!xml_escape_byte(static_cast<uint8_t>(*p), stream)) return false;
  }
  return true;
}

bool xml_escape_bytes(std::string_view bytes, FILE* stream) {
  for (char c : bytes) {
    if (!xml_escape_byte(static_cast<uint8_t>(c), stream)) return false;
  }
  return true;
}

// Narrow texts are escaped as they are, with no check of their bytes.
bool xml_escape_log_text(std::string_view encoded, TextEncoding encoding, FILE* stream) {
  return encoding == TextEncoding::UTF16LE
             ? xml_escape_bytes(utf16le_to_utf8(encoded, BadUtf16::PAIR_BLINDLY), stream)
             : xml_escape_bytes(encoded, stream);
}

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// Below 0x20 only TAB, LF and CR are allowed. Surrogates, U+FFFE, U+FFFF and anything past
// U+10FFFF are refused, while DEL (0x7F) passes.
bool xml_char(uint32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// The length of the well-formed UTF-8 sequence at `text[i]` and its code point; 0 when the
// bytes there do not form one.
uint32_t utf8_sequence(std::string_view text, size_t i, uint32_t* code_point) {
  // Past the end this gives 0x100, which fails every range below, so a cut-short sequence returns
  // 0 rather than reading beyond `text`.
  auto at = [&text](size_t k) -> uint32_t {
    return k < text.size() ? static_cast<uint8_t>(text[k]) : 0x100;
  };
  uint32_t lead = at(i);
  uint32_t length;
  uint32_t c;
  // The narrowed second-byte ranges refuse overlong forms (E0 below A0, F0 below 90), encoded
  // surrogates (ED above 9F) and code points above U+10FFFF (F4 above 8F). C0 and C1 leads are
  // refused outright.
  uint32_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (uint32_t k = 1; k < length; ++k) {
    uint32_t b = at(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    // Example: C3 A9 starts with c = 0x03, then (0x03 << 6) | 0x29 = 0xE9, with length 2.
    c = (c << 6) | (b & 0x3F);
  }
  *code_point = c;
  return length;
}

}  // namespace

std::string xml_carried_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t code_point = 0;
    uint32_t length = utf8_sequence(text, i, &code_point);
    if (length == 0 || !xml_char(code_point)) {
      out += REPLACEMENT;
      // A bad sequence costs one byte and one U+FFFD, so each of its bytes is judged again as a
      // lead: ED A0 80 gives three replacements. A well-formed sequence that is not an XML
      // character, like EF BF BE, is replaced whole with one.
      i += length == 0 ? 1 : length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool xml_escape_checked_text(std::string_view encoded, TextEncoding encoding, FILE* stream) {
  const bool wide = encoding == TextEncoding::UTF16LE;
  // Most texts are plain ASCII without controls; they need no copy.
  bool plain = !wide;
  // Any byte outside 0x20..0x7E, including TAB, LF, CR and DEL, sends the text down the copying
  // path, which still keeps the ones XML allows.
  for (size_t i = 0; plain && i < encoded.size(); ++i) {
    auto b = static_cast<uint8_t>(encoded[i]);
    plain = b >= 0x20 && b < 0x7F;
  }
  if (plain) return xml_escape_bytes(encoded, stream);
  const std::string utf8 =
      wide ? utf16le_to_utf8(encoded, BadUtf16::REPLACE) : std::string(encoded);
  return xml_escape_bytes(xml_carried_text(utf8), stream);
}

uint32_t nanosecond_fraction(uint32_t nanoseconds, char buffer[10]) {
  // All nine digits are written from the right, so 120000000 becomes "120000000" and is then
  // trimmed to "12"; zero keeps its single "0".
  for (int i = 8; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + nanoseconds % 10);
    nanoseconds /= 10;
  }
  uint32_t length = 9;
  while (length > 1 && buffer[length - 1] == '0') --length;
  buffer[length] = '\0';
  return length;
}

uint32_t format_seconds(const void* value, char* dest, uint32_t capacity) {
  const auto* span = static_cast<const Seconds*>(value);
  char fraction[10];
  nanosecond_fraction(span->nanoseconds, fraction);
  // format_message terminates its text, cutting a byte when the room is exact; a formatter
  // writes no terminator, so the text is put together aside and copied.
  char text[32];
  uint32_t size = format_message(text, sizeof text, "{0}.{1}",
                                 {uint64_arg(span->seconds), text_arg(fraction)}) - 1;
  // The full size is returned even when fewer bytes fit, so a caller can learn the room it needs.
  if (dest != nullptr && capacity > 0) std::memcpy(dest, text, size < capacity ? size : capacity);
  return size;
}

uint32_t format_elapsed(const void* value, char* dest, uint32_t capacity) {
  uint64_t nanoseconds = *static_cast<const uint64_t*>(value);
  Seconds span{nanoseconds / 1000000000u, static_cast<uint32_t>(nanoseconds % 1000000000u)};
  return format_seconds(&span, dest, capacity);
}

uint32_t format_local_time(const void* value, char* dest, uint32_t capacity) {
  const auto* stamp = static_cast<const LogTime*>(value);
  tzset();
  time_t seconds = static_cast<time_t>(stamp->seconds);
  tm local{};
  localtime_r(&seconds, &local);
  long minutes = timezone / 60;
  // `timezone` counts seconds west of UTC, so its sign is inverted: CET's -3600 gives -60 minutes
  // and "+01:00", and UTC's 0 gives "-00:00".
  char sign = minutes < 0 ? '+' : '-';
  if (minutes < 0) minutes = -minutes;
  char fraction[10];
  nanosecond_fraction(stamp->nanoseconds, fraction);
  char text[80];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%s%c%02ld:%02ld",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min, local.tm_sec, fraction, sign,
                             minutes / 60, minutes % 60);
  uint32_t size = static_cast<uint32_t>(length);
  if (dest != nullptr && capacity > 0) std::memcpy(dest, text, size < capacity ? size : capacity);
  return size;
}

Seconds log_time_difference(LogTime later, LogTime earlier) {
  // Both times become nanosecond counts, so the borrow falls out of the subtraction: 12.1 s minus
  // 10.9 s is 1200000000 ns, returned as {1, 200000000}.
  uint64_t a = uint64_t{later.seconds} * 1000000000u + later.nanoseconds;
  uint64_t b = uint64_t{earlier.seconds} * 1000000000u + earlier.nanoseconds;
  if (a <= b) return {0, 0};
  uint64_t difference = a - b;
  return {difference / 1000000000u, static_cast<uint32_t>(difference % 1000000000u)};
}

}  // namespace quorl
