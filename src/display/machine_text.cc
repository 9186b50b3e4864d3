/*
 * Makes a machine's text fit for a terminal in two passes. An escape filter drops control
 * sequences and turns line ends into spaces, writing into a scratch string. Each valid UTF-8
 * character is then copied with control characters replaced, and the result is cut to
 * MACHINE_TEXT_LIMIT bytes.
 */
#include "display/machine_text.h"

#include <cstdint>

#include "display/escape_filter.h"
#include "text/encoding.h"

namespace quorl {
namespace {

void drop_sequence(void*) {}
void line_end(void* context) { static_cast<std::string*>(context)->push_back(' '); }
void character(void* context, unsigned char byte) {
  static_cast<std::string*>(context)->push_back(static_cast<char>(byte));
}

// The length of the valid UTF-8 character at `at`, or 0.
size_t character_length(std::string_view text, size_t at) {
  const Utf8Lead lead = utf8_lead(static_cast<uint8_t>(text[at]));
  // A character whose continuation bytes would run past the end counts as invalid.
  if (!lead.valid || at + lead.continuations >= text.size()) return 0;
  for (size_t i = 1; i <= lead.continuations; ++i) {
    const auto byte = static_cast<uint8_t>(text[at + i]);
    // The lead byte sets the allowed range of the second byte; later bytes need only be
    // continuation bytes.
    const bool in_range =
        i == 1 ? byte >= lead.low && byte <= lead.high : is_utf8_continuation(byte);
    if (!in_range) return 0;
  }
  return lead.continuations + 1u;
}

// Control characters are shown as "?"; the white space among them as a space.
void append_character(std::string* out, std::string_view character) {
  const auto first = static_cast<uint8_t>(character[0]);
  if (character.size() == 1 && (first < 0x20 || first == 0x7F)) {
    out->push_back(first == '\t' || first == '\r' ? ' ' : '?');
  } else if (character.size() == 2 && first == 0xC2 && static_cast<uint8_t>(character[1]) < 0xA0) {
    out->push_back('?');  // U+0080 to U+009F: C1 controls, which some terminals obey
  } else {
    out->append(character);
  }
}

}  // namespace

std::string printable_machine_text(std::string_view text) {
  std::string filtered;
  EscapeFilter filter;
  escape_filter_init(&filter, {drop_sequence, line_end, character}, &filtered);
  escape_filter_feed(&filter, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string out;
  for (size_t at = 0; at < filtered.size();) {
    const size_t length = character_length(filtered, at);
    // An invalid byte becomes one "?" and the scan resumes at the very next byte, so a stray lone
    // byte costs one "?".
    if (length == 0) {
      out.push_back('?');
      ++at;
      continue;
    }
    append_character(&out, std::string_view(filtered).substr(at, length));
    at += length;
  }
  if (out.size() <= MACHINE_TEXT_LIMIT) return out;
  // Three bytes are kept for "..." and backing up over continuation bytes puts the cut at a
  // character start. With 1000 two-byte characters, out[997] is a continuation byte, so the cut is
  // 996 and the result is 999 bytes.
  size_t cut = MACHINE_TEXT_LIMIT - 3;
  while (cut > 0 && is_utf8_continuation(static_cast<uint8_t>(out[cut]))) --cut;
  out.resize(cut);
  return out + "...";
}

}  // namespace quorl
