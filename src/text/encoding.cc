/*
 * Converts between UTF-16LE byte strings and UTF-8 one code point at a time: utf16_decode reads
 * one or two units under a BadUtf16 policy and utf8_encode writes the result. utf8_to_utf16le goes
 * the other way, taking a sequence's length from its lead byte without checking the continuation
 * bytes, and splits code points from 0x10000 up into surrogate pairs.
 */
#include "text/encoding.h"

namespace quorl {

namespace {

constexpr bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_unit(uint32_t unit, std::string* out) {
  out->push_back(static_cast<char>(unit & 0xFF));
  out->push_back(static_cast<char>((unit >> 8) & 0xFF));
}

}  // namespace

// PAIR_BLINDLY joins a high surrogate with whatever unit follows unless that unit is 0; otherwise
// only a high-low pair joins, and a lone surrogate becomes U+FFFD, refused under REFUSE. Example:
// 0xD83D, 0xDE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
DecodedUnits utf16_decode(uint16_t first, uint16_t second, BadUtf16 policy) {
  if (policy == BadUtf16::PAIR_BLINDLY) {
    if (!is_high_surrogate(first)) return {first, 1};
    if (second == 0) return {0xFFFD, 1};
    return {(((first & 0x3FFu) << 10) | (second & 0x3FFu)) + 0x10000u, 2};
  }
  if (is_high_surrogate(first) && is_low_surrogate(second)) {
    return {(((first & 0x3FFu) << 10) | (second & 0x3FFu)) + 0x10000u, 2};
  }
  if (!is_high_surrogate(first) && !is_low_surrogate(first)) return {first, 1};
  return {0xFFFD, 1, policy == BadUtf16::REFUSE};
}

uint32_t utf8_encode(uint32_t code_point, char* out) {
  auto byte = [](uint32_t v) { return static_cast<char>(static_cast<uint8_t>(v)); };
  if (code_point < 0x80) {
    out[0] = byte(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = byte(0xC0 | (code_point >> 6));
    out[1] = byte(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = byte(0xE0 | (code_point >> 12));
    out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = byte(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | ((code_point >> 18) & 0x07));
  out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = byte(0x80 | (code_point & 0x3F));
  return 4;
}

bool utf16le_to_utf8(std::string_view units, BadUtf16 policy, std::string* out) {
  out->clear();
  // Under REFUSE an odd length is refused; otherwise the loop condition drops a trailing odd byte.
  if (policy == BadUtf16::REFUSE && units.size() % 2 != 0) return false;
  out->reserve(units.size() / 2);
  for (size_t i = 0; i + 1 < units.size();) {
    const DecodedUnits decoded = utf16_decode(le16_at(units, i), le16_at(units, i + 2), policy);
    if (decoded.refused) return false;
    char bytes[4];
    out->append(bytes, utf8_encode(decoded.code_point, bytes));
    i += 2 * decoded.units;
  }
  return true;
}

std::string utf16le_to_utf8(std::string_view units, BadUtf16 policy) {
  std::string out;
  (void)utf16le_to_utf8(units, policy, &out);  // only REFUSE refuses
  return out;
}

std::string utf8_to_utf16le(std::string_view text, BadUtf8 policy) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const uint32_t lead = static_cast<uint8_t>(text[i]);
    uint32_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (lead >= 0x80 && extra == 0 && policy == BadUtf8::BYTE_LEADS) extra = 1;
    // The lead keeps 0x3F >> extra bits: for C3 A9, extra 1 keeps 3 from 0xC3, then (3 << 6) |
    // 0x29 gives 0xE9.
    uint32_t c = extra > 0 ? lead & (0x3Fu >> extra) : lead;
    for (uint32_t k = 1; k <= extra; ++k) {
      if (i + k < text.size()) {
        c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
      } else if (policy == BadUtf8::BYTE_ALONE) {
        c <<= 6;
      }
    }
    i += 1 + extra;
    if (c >= 0x10000) {
      c -= 0x10000;
      append_unit(0xD800 | (c >> 10), &out);
      append_unit(0xDC00 | (c & 0x3FF), &out);
    } else {
      append_unit(c, &out);
    }
  }
  return out;
}

}  // namespace quorl
