/*
 * Turns a command's output bytes into XML line elements written to a scratch file. Each byte first
 * goes through line_end_step, which tracks pending line ends (LF, CR, VT, FF, and the multi-byte
 * sequences starting C2 or E2). A byte that is not taken there goes to decode_byte, a UTF-8 state
 * machine holding up to three bytes of a sequence. Decoded characters are appended to a growing
 * text buffer as raw text, entities, or code-point or invalid-byte elements. A completed line end,
 * or LINE_CHUNK characters, writes the buffer as one element tagged with the line's starting byte
 * offset and EOL name. logged_stream_finish writes whatever is pending, and logged_stream_reset
 * starts over at offset 0.
 */
#include "log/logged_stream.h"

#include <cstdlib>
#include <cstring>

#include "log/xml_text.h"
#include "text/encoding.h"
#include "text/format.h"

namespace quorl {
namespace {

constexpr uint32_t FIRST_CAPACITY = 128;

// `bytes` is the line end's length in the input and is added to running_offset when the line end
// completes. `eol` is the EOL attribute's value.
struct LineEndInfo {
  uint8_t bytes;
  const char* eol;  // null for the undecided states
};

// Indexed by LineEnd.
constexpr LineEndInfo LINE_ENDS[] = {
    {0, nullptr},           {1, "NL"},          {2, "NLCR"},
    {1, "LINE TABULATION"}, {1, "FORM FEED"},   {1, "CR"},
    {2, "CRNL"},            {2, "NEXT LINE"},   {3, "LINE SEPARATOR"},
    {3, "PARAGRAPH SEPARATOR"}, {0, nullptr},   {0, nullptr},
    {0, nullptr}};

// Relies on LINE_ENDS listing the LineEnd states in the enum's order.
const LineEndInfo& line_end_info(LineEnd state) { return LINE_ENDS[static_cast<size_t>(state)]; }

bool append_text(LoggedStream* s, const char* data, uint32_t length) {
  // Invalid bytes never start a chunk, so a line of them grows without bound: a size that
  // no longer fits the 32-bit length is refused like a failed allocation.
  uint64_t needed = uint64_t{s->text_length} + length;
  // Capacity starts at 128 and doubles. For example, text_length 120 plus 20 bytes needs 140, so
  // the buffer grows from 128 to 256. Capacity is clamped to UINT32_MAX, and a size above that
  // fails without calling realloc.
  if (needed > s->text_capacity) {
    uint64_t capacity = s->text_capacity == 0 ? FIRST_CAPACITY : uint64_t{s->text_capacity} * 2;
    while (capacity < needed) capacity *= 2;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    void* memory = needed > UINT32_MAX ? nullptr : std::realloc(s->text, capacity);
    if (memory == nullptr) {
      s->error = LoggedStreamError::NO_MEMORY;
      return false;
    }
    s->text = static_cast<char*>(memory);
    s->text_capacity = static_cast<uint32_t>(capacity);
  }
  std::memcpy(s->text + s->text_length, data, length);
  s->text_length += length;
  return true;
}

bool write(LoggedStream* s, const char* data, size_t length) {
  // A short fwrite is recorded as WRITE_FAILED for the caller to map to its message.
  if (std::fwrite(data, 1, length, s->scratch->stream) == length) return true;
  s->error = LoggedStreamError::WRITE_FAILED;
  return false;
}

bool write_text(LoggedStream* s, const char* text) { return write(s, text, std::strlen(text)); }

// "<qn:InvalidByte value="c3"/>" into `out`; returns its length.
uint32_t invalid_byte_element(uint8_t byte, char* out, uint32_t capacity) {
  return format_message(out, capacity, "<qn:InvalidByte value=\"{0}\"/>",
                        {{format_byte_hex, &byte}}) - 1;
}

bool append_invalid(LoggedStream* s, uint8_t byte) {
  // One element stands for one input byte, so the offset and character count each grow by one. The
  // decoder and line-end state return to their start.
  char element[48];
  uint32_t length = invalid_byte_element(byte, element, sizeof element);
  if (!append_text(s, element, length)) return false;
  ++s->character_count;
  ++s->running_offset;
  s->line_end = LineEnd::NONE;
  s->decoder = DecoderState::GROUND;
  return true;
}

// Held bytes, then `byte`, all marked invalid.
bool append_broken_sequence(LoggedStream* s, uint8_t byte) {
  uint8_t held_count = s->held_count;
  uint8_t held[3];
  // The held bytes are copied and cleared before the loop, so the stream ends in ground state with
  // nothing held. For example, a held C3 followed by 41 becomes two invalid-byte elements, and the
  // offset advances by 2.
  std::memcpy(held, s->held, sizeof held);
  s->held_count = 0;
  for (uint8_t i = 0; i < held_count; ++i) {
    if (!append_invalid(s, held[i])) return false;
  }
  return append_invalid(s, byte);
}

bool shown_as_code_point(uint32_t c) {
  // C0 controls other than 09 to 0D, DEL and the C1 controls except 85, the noncharacters FDD0 to
  // FDEF and those ending in FFFE or FFFF, and U+FFFD are written as CodePoint elements instead of
  // raw text.
  return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x84) ||
         (c >= 0x86 && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || c == 0xFFFD ||
         (c & 0xFFFE) == 0xFFFE;
}

uint32_t decode(const uint8_t* bytes, uint32_t length) {
  if (length == 1) return bytes[0];
  // The mask 0x7F >> length keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for
  // 4. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  uint32_t c = bytes[0] & (0x7F >> length);
  for (uint32_t i = 1; i < length; ++i) c = (c << 6) | (bytes[i] & 0x3F);
  return c;
}

bool append_character(LoggedStream* s, const uint8_t* bytes, uint32_t length) {
  uint32_t c = decode(bytes, length);
  bool ok;
  if (shown_as_code_point(c)) {
    char element[48];
    uint32_t size = format_message(element, sizeof element, "<qn:CodePoint value=\"{0}\"/>",
                                   {{format_uint32_hex, &c}}) - 1;
    ok = append_text(s, element, size);
  } else if (const char* entity = length == 1 ? xml_entity(bytes[0]) : nullptr) {
    ok = append_text(s, entity, static_cast<uint32_t>(std::strlen(entity)));
  } else {
    ok = append_text(s, reinterpret_cast<const char*>(bytes), length);
  }
  if (!ok) return false;
  s->running_offset += length;
  s->decoder = DecoderState::GROUND;
  s->held_count = 0;
  // Reaching LINE_CHUNK characters writes the line without an EOL, so a long line is split over
  // several elements. The next element starts at the offset reached.
  if (++s->character_count == LINE_CHUNK) return logged_stream_flush_line(s);
  return true;
}

void hold(LoggedStream* s, uint8_t byte, DecoderState next) {
  // Callers hold at most three bytes, the longest unfinished sequence.
  s->held[s->held_count++] = byte;
  s->decoder = next;
}

bool ground(LoggedStream* s, uint8_t b) {
  // Line-end bytes are not decoded here. They open a pending line end that the next byte settles.
  // C2 and E2 may begin NEL, LS or PS, so they are held as line ends rather than as leads.
  switch (b) {
    case 0x0A: s->line_end = LineEnd::LF; return true;
    case 0x0D: s->line_end = LineEnd::CR; return true;
    case 0x0B: s->line_end = LineEnd::VT; return true;
    case 0x0C: s->line_end = LineEnd::FF; return true;
    case 0xC2: s->line_end = LineEnd::C2; return true;
    case 0xE2: s->line_end = LineEnd::E2; return true;
    default: break;
  }
  const Utf8Lead lead = utf8_lead(b);
  // An invalid lead becomes an element. A single byte is a whole character, and a multi-byte lead
  // is held in the state for its number of continuations.
  if (!lead.valid) return append_invalid(s, b);
  switch (lead.continuations) {
    case 0: return append_character(s, &b, 1);
    case 1: hold(s, b, DecoderState::LEAD2); break;
    case 2: hold(s, b, DecoderState::LEAD3); break;
    default: hold(s, b, DecoderState::LEAD4); break;
  }
  return true;
}

// The second byte's range after a 3- or 4-byte lead.
bool second_byte_fits(uint8_t lead, uint8_t b) {
  const Utf8Lead rules = utf8_lead(lead);
  // The range comes from utf8_lead's low and high bounds for the held lead.
  return b >= rules.low && b <= rules.high;
}

// A byte's second stage, after the line-end check: the UTF-8 decoder.
bool decode_byte(LoggedStream* s, uint8_t b) {
  bool continuation = is_utf8_continuation(b);
  switch (s->decoder) {
    case DecoderState::GROUND: return ground(s, b);
    // These three states wait for a sequence's last byte, which completes the character from the
    // held bytes.
    case DecoderState::LEAD2:
    case DecoderState::SECOND3:
    case DecoderState::THIRD4:
    {
      if (!continuation) break;
      uint8_t sequence[4];
      std::memcpy(sequence, s->held, s->held_count);
      sequence[s->held_count] = b;
      return append_character(s, sequence, s->held_count + 1u);
    }
    case DecoderState::LEAD3:
      if (!second_byte_fits(s->held[0], b)) break;
      hold(s, b, DecoderState::SECOND3);
      return true;
    case DecoderState::LEAD4:
      if (!second_byte_fits(s->held[0], b)) break;
      hold(s, b, DecoderState::SECOND4);
      return true;
    case DecoderState::SECOND4:
      if (!continuation) break;
      hold(s, b, DecoderState::THIRD4);
      return true;
  }
  // Any byte that does not fit the current state, a new lead included, ends here: the held bytes
  // and this byte all become invalid bytes.
  return append_broken_sequence(s, b);
}

// A byte's first stage, before the decoder: a pending line end may take it, be completed by
// it, or turn out not to be a line end. Returns false in `*consumed` when the byte goes on to
// the decoder.
bool line_end_step(LoggedStream* s, uint8_t b, bool* consumed) {
  *consumed = true;
  switch (s->line_end) {
    case LineEnd::NONE: *consumed = false; return true;
    case LineEnd::LF:
      // LF then CR and CR then LF join into two-byte line ends. Any other byte completes the
      // single-byte end.
      if (b == 0x0D) { s->line_end = LineEnd::LF_CR; return true; }
      break;
    case LineEnd::CR:
      if (b == 0x0A) { s->line_end = LineEnd::CR_LF; return true; }
      break;
    case LineEnd::C2:
      if (b == 0x85) { s->line_end = LineEnd::NEL; return true; }
      s->line_end = LineEnd::NONE;
      // C2 not followed by 85 is held again as a UTF-8 lead, so C2 A9 still decodes as one
      // character.
      hold(s, 0xC2, DecoderState::LEAD2);
      *consumed = false;
      return true;
    case LineEnd::E2:
      if (b == 0x80) { s->line_end = LineEnd::E2_80; return true; }
      s->line_end = LineEnd::NONE;
      hold(s, 0xE2, DecoderState::LEAD3);
      *consumed = false;
      return true;
    case LineEnd::E2_80:
      if (b == 0xA8) { s->line_end = LineEnd::LS; return true; }
      if (b == 0xA9) { s->line_end = LineEnd::PS; return true; }
      s->line_end = LineEnd::NONE;
      // E2 80 not followed by A8 or A9 is held again as a two-byte prefix, so decoding continues
      // at SECOND3.
      hold(s, 0xE2, DecoderState::LEAD3);
      hold(s, 0x80, DecoderState::SECOND3);
      *consumed = false;
      return true;
    // Every complete state arrives here, including LF and CR that the byte did not extend. For
    // "ab\r\nc", the offset is 2 after "ab", the CR LF adds 2 when 'c' arrives, and the next line
    // starts at 4.
    default: break;
  }
  // The line end is complete: the line is written and `b` starts the next one.
  s->running_offset += line_end_info(s->line_end).bytes;
  *consumed = false;
  return logged_stream_flush_line(s);
}

// The held bytes of an undecided line end, as invalid-byte elements after the text.
bool write_undecided_line_end(LoggedStream* s) {
  // A lone C2 or E2 is one byte, and E2_80 is two. They go straight to the scratch file after the
  // line's text.
  const uint8_t bytes[2] = {s->line_end == LineEnd::C2 ? uint8_t{0xC2} : uint8_t{0xE2}, 0x80};
  uint32_t count = s->line_end == LineEnd::E2_80 ? 2 : 1;
  for (uint32_t i = 0; i < count; ++i) {
    char element[48];
    uint32_t length = invalid_byte_element(bytes[i], element, sizeof element);
    if (!write(s, element, length)) return false;
  }
  return true;
}

bool write_line(LoggedStream* s) {
  bool has_text = s->text_length > 0;
  const LineEndInfo& info = line_end_info(s->line_end);
  bool undecided = s->line_end == LineEnd::C2 || s->line_end == LineEnd::E2 ||
                   s->line_end == LineEnd::E2_80;
  // With no text, no complete line end and no undecided bytes, nothing is written.
  if (!has_text && info.eol == nullptr && !undecided) return true;
  char start[96];
  uint32_t length = format_message(start, sizeof start, "      <qn:{0} offset=\"{1}\"",
                                   {text_arg(s->element_name), uint64_arg(s->line_start)}) - 1;
  if (!write(s, start, length)) return false;
  if (info.eol != nullptr && (!write_text(s, " EOL=\"") || !write_text(s, info.eol) ||
                              !write_text(s, "\""))) {
    return false;
  }
  if (has_text && !write_text(s, " xml:space=\"preserve\"")) return false;
  // A line with only an EOL becomes a self-closing element.
  if (!has_text && !undecided) return write_text(s, "/>\n");
  if (!write_text(s, ">") || !write(s, s->text, s->text_length)) return false;
  if (undecided && !write_undecided_line_end(s)) return false;
  return write_text(s, "</qn:") && write_text(s, s->element_name) && write_text(s, ">\n");
}

}  // namespace

void logged_stream_init(LoggedStream* stream, const char* element_name, TempFile* scratch) {
  *stream = LoggedStream{};
  stream->element_name = element_name;
  stream->scratch = scratch;
}

void logged_stream_destroy(LoggedStream* stream) {
  // Only the text buffer is freed; the scratch file is left to its owner.
  std::free(stream->text);
  stream->text = nullptr;
  stream->text_capacity = 0;
  stream->text_length = 0;
}

bool logged_stream_feed(LoggedStream* stream, uint8_t byte) {
  bool consumed;
  // The decoder sees the byte only if the line-end stage did not consume it. False means a memory
  // or write failure, recorded in `error`.
  if (!line_end_step(stream, byte, &consumed)) return false;
  return consumed || decode_byte(stream, byte);
}

bool logged_stream_append(LoggedStream* stream, std::string_view element) {
  // The text goes into the line buffer without changing the offsets or the character count.
  return append_text(stream, element.data(), static_cast<uint32_t>(element.size()));
}

bool logged_stream_flush_line(LoggedStream* stream) {
  if (!write_line(stream)) return false;
  // running_offset already includes a completed line end's bytes, so the next line starts after
  // them.
  stream->line_start = stream->running_offset;
  stream->text_length = 0;
  stream->character_count = 0;
  stream->line_end = LineEnd::NONE;
  stream->decoder = DecoderState::GROUND;
  stream->held_count = 0;
  return true;
}

bool logged_stream_finish(LoggedStream* stream) {
  // Bytes of an unfinished sequence or line end are still output: they are written as invalid
  // bytes even when no other text is pending, so that nothing the command wrote is lost.
  bool undecided = stream->line_end == LineEnd::C2 || stream->line_end == LineEnd::E2 ||
                   stream->line_end == LineEnd::E2_80;
  if (stream->text_length == 0 && stream->held_count == 0 && !undecided) return true;
  // Each held byte becomes an invalid-byte element counted in the offset. A pending complete line
  // end is written as the element's EOL.
  uint8_t held_count = stream->held_count;
  stream->held_count = 0;
  for (uint8_t i = 0; i < held_count; ++i) {
    char element[48];
    uint32_t length = invalid_byte_element(stream->held[i], element, sizeof element);
    if (!append_text(stream, element, length)) return false;
    ++stream->character_count;
    ++stream->running_offset;
  }
  return logged_stream_flush_line(stream);
}

void logged_stream_reset(LoggedStream* stream) {
  // The text buffer's allocation and the scratch file are kept. Clearing `error` lets the stream
  // be used for the next command.
  stream->line_start = 0;
  stream->running_offset = 0;
  stream->text_length = 0;
  stream->character_count = 0;
  stream->line_end = LineEnd::NONE;
  stream->decoder = DecoderState::GROUND;
  stream->held_count = 0;
  stream->error = LoggedStreamError::NONE;
}

}  // namespace quorl
