// Byte-level encodings shared by the file formats: little-endian numbers, UTF-16LE texts and
// the UTF-8 lead-byte rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorl {

/// How the texts of a peer or a log are encoded: UTF-8, or UTF-16LE where they are wide.
enum class TextEncoding : uint8_t { UTF8, UTF16LE };

/// TextEncoding::UTF16LE for a wide peer or log, else TextEncoding::UTF8.
constexpr TextEncoding text_encoding(bool wide) {
  return wide ? TextEncoding::UTF16LE : TextEncoding::UTF8;
}

/// The unsigned little-endian number in `size` (at most 8) bytes.
constexpr uint64_t load_little_endian(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

/// The 16-bit little-endian unit in the two bytes at `bytes`.
constexpr uint16_t load_le16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

/// The 16-bit little-endian unit at byte `at` of `text`; 0 where the text has no whole unit.
constexpr uint16_t le16_at(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return 0;
  const uint8_t bytes[2] = {static_cast<uint8_t>(text[at]), static_cast<uint8_t>(text[at + 1])};
  return load_le16(bytes);
}

/// What a UTF-16 decoder makes of a surrogate without its partner and of an odd last byte.
/// Each reader keeps the policy its peers and stored files have always seen.
enum class BadUtf16 : uint8_t {
  PAIR_BLINDLY,  // a high surrogate takes the next unit along unchecked (U+FFFD when no unit
                 // follows); a lone low surrogate is encoded as it stands; an odd byte is left out
  REPLACE,       // a surrogate without its partner becomes U+FFFD; an odd byte is left out
  REFUSE,        // a surrogate without its partner or an odd byte refuses the whole text
};

/// A code point decoded from UTF-16 units and the number of units it used; `refused` under
/// BadUtf16::REFUSE for a surrogate without its partner.
struct DecodedUnits {
  uint32_t code_point;
  uint32_t units;
  bool refused = false;
};

/// Decodes `first`, with `second` when the two form a pair, under `policy`. `second` is 0
/// where no unit follows.
DecodedUnits utf16_decode(uint16_t first, uint16_t second, BadUtf16 policy);

/// Writes `code_point` as 1 to 4 UTF-8 bytes into `out` (room for 4) and returns the count.
/// Surrogates are encoded like any other value.
uint32_t utf8_encode(uint32_t code_point, char* out);

/// UTF-16LE units as UTF-8 into `*out` under `policy`. False only under BadUtf16::REFUSE, for
/// a surrogate without its partner or an odd byte count (`*out` then holds the text before it).
[[nodiscard]] bool utf16le_to_utf8(std::string_view units, BadUtf16 policy, std::string* out);
/// The same for the policies that never refuse (PAIR_BLINDLY, REPLACE).
std::string utf16le_to_utf8(std::string_view units, BadUtf16 policy);

/// What a UTF-8 to UTF-16 encoder makes of bytes that are not UTF-8. Callers pass UTF-8; the
/// policies keep what each peer has always been sent when one does not.
enum class BadUtf8 : uint8_t {
  BYTE_ALONE,  // a continuation byte without a lead is a unit of its own value; a sequence
               // cut short by the end is completed with zero bits
  BYTE_LEADS,  // a continuation byte without a lead starts a two-byte sequence; a sequence cut
               // short by the end keeps the bits it has
};

/// UTF-8 text as UTF-16LE bytes (surrogate pairs above U+FFFF), under `policy`.
std::string utf8_to_utf16le(std::string_view text, BadUtf8 policy);

/// What a byte that starts a UTF-8 sequence announces under RFC 3629: how many continuation
/// bytes follow and the range the first of them must fall in (which rules out overlong forms,
/// surrogates and code points above U+10FFFF). `continuations` is 0 for ASCII; `valid` is false
/// for bytes that cannot start a sequence (80..C1, F5..FF).
struct Utf8Lead {
  bool valid;
  uint8_t continuations;
  uint8_t low;
  uint8_t high;
};

/// The rules for a sequence that starts with `byte`.
constexpr Utf8Lead utf8_lead(uint8_t byte) {
  if (byte < 0x80) return {true, 0, 0x80, 0xBF};
  if (byte < 0xC2 || byte > 0xF4) return {false, 0, 0x80, 0xBF};
  if (byte < 0xE0) return {true, 1, 0x80, 0xBF};
  if (byte < 0xF0)
    return {true, 2, uint8_t(byte == 0xE0 ? 0xA0 : 0x80), uint8_t(byte == 0xED ? 0x9F : 0xBF)};
  return {true, 3, uint8_t(byte == 0xF0 ? 0x90 : 0x80), uint8_t(byte == 0xF4 ? 0x8F : 0xBF)};
}

/// True for the bytes 80..BF that continue a UTF-8 sequence.
constexpr bool is_utf8_continuation(uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace quorl
