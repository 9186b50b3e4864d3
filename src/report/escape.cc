#include "report/escape.h"

#include <cstdint>

namespace quorl {
namespace {

constexpr uint32_t REPLACEMENT = 0xfffd;

// Decodes one UTF-8 character at `*at`; an ill-formed sequence gives U+FFFD and one byte.
uint32_t next_code_point(std::string_view text, size_t* at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(*at);
  if (lead < 0x80) {
    ++*at;
    return lead;
  }
  size_t length = 0;
  uint32_t code = 0;
  uint32_t minimum = 0;
  // Lead bytes 0xc0, 0xc1 and anything above 0xf4 are never valid, so they fall through with
  // length 0.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  }
  // A sequence cut short by the end of the text gives a replacement and consumes only its lead
  // byte.
  if (length == 0 || text.size() - *at < length) {
    ++*at;
    return REPLACEMENT;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(*at + i) & 0xc0) != 0x80) {
      ++*at;
      return REPLACEMENT;
    }
    code = (code << 6) | (byte(*at + i) & 0x3f);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates, so a raw surrogate never appears
  // in JSON output.
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    ++*at;
    return REPLACEMENT;
  }
  *at += length;
  return code;
}

void append_unit_escape(std::string* out, uint32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char escape[] = {
      '\\',          'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15],
      HEX[unit & 15]};
  out->append(escape, sizeof escape);
}

// Bytes that JSON or HTML treat as special, control bytes and all bytes of 0x7f or above go
// through the slow path.
bool plain_json_byte(uint8_t c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' &&
         c != '\'';
}

}  // namespace

void append_json_string(std::string* out, std::string_view text) {
  out->push_back('"');
  append_json_chars(out, text);
  out->push_back('"');
}

void append_json_chars(std::string* out, std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    // Runs of plain bytes go in one append: most output is plain ASCII.
    size_t run = at;
    while (run < text.size() && plain_json_byte(static_cast<uint8_t>(text[run]))) ++run;
    out->append(text.data() + at, run - at);
    at = run;
    if (at == text.size()) break;
    const uint32_t code = next_code_point(text, &at);
    switch (code) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (code >= 0x10000) {
          append_unit_escape(out, 0xd800 + ((code - 0x10000) >> 10));
          append_unit_escape(out, 0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
          append_unit_escape(out, code);
        }
    }
  }
}

void append_html_text(std::string* out, std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t before = at;
    const uint32_t code = next_code_point(text, &at);
    switch (code) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '"':
        out->append("&quot;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      default:
        // C0 controls other than tab and newline, C1 controls and ill-formed bytes are replaced
        // with a fixed sequence. A valid character is copied from the original bytes.
        if ((code < 0x20 && code != '\t' && code != '\n') || (code >= 0x7f && code < 0xa0) ||
            code == REPLACEMENT) {
          out->append("\xef\xbf\xbd");
        } else {
          out->append(text.data() + before, at - before);
        }
    }
  }
}

std::string html(std::string_view text) {
  std::string out;
  append_html_text(&out, text);
  return out;
}

std::string json(std::string_view text) {
  std::string out;
  append_json_string(&out, text);
  return out;
}

}  // namespace quorl
