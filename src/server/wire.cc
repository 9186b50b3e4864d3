#include "server/wire.h"

namespace quorl {

namespace {

void append_utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(char(c));
  } else if (c < 0x800) {
    out->push_back(char(0xC0 | c >> 6));
    out->push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(char(0xE0 | c >> 12));
    out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(char(0x80 | (c & 0x3F)));
  } else {
    out->push_back(char(0xF0 | c >> 18));
    out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(char(0x80 | (c & 0x3F)));
  }
}

void append_unit(uint32_t unit, std::string* out) {
  out->push_back(char(unit & 0xFF));
  out->push_back(char(unit >> 8));
}

}  // namespace

bool utf16le_to_utf8(std::string_view units, std::string* out) {
  out->clear();
  if (units.size() % 2 != 0) return false;
  auto unit_at = [&](size_t at) {
    return uint32_t(uint8_t(units[at]) | uint8_t(units[at + 1]) << 8);
  };
  for (size_t at = 0; at < units.size(); at += 2) {
    uint32_t unit = unit_at(at);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at + 4 > units.size()) return false;
      uint32_t low = unit_at(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    append_utf8(unit, out);
  }
  return true;
}

std::string utf8_to_utf16(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = uint8_t(text[i]);
    uint32_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra > 0) c &= 0x3Fu >> extra;
    for (uint32_t k = 1; k <= extra; ++k) {
      c = c << 6 | (i + k < text.size() ? uint8_t(text[i + k]) & 0x3F : 0);
    }
    i += 1 + extra;
    if (c >= 0x10000) {
      c -= 0x10000;
      append_unit(0xD800 | c >> 10, &out);
      append_unit(0xDC00 | (c & 0x3FF), &out);
    } else {
      append_unit(c, &out);
    }
  }
  return out;
}

bool request_text(std::string_view raw, TextEncoding encoding, std::string* out) {
  if (encoding == TextEncoding::UTF16LE) return utf16le_to_utf8(raw, out);
  out->assign(raw);
  return true;
}

}  // namespace quorl
