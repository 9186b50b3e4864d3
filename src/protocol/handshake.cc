/*
 * Builds and checks the payloads exchanged when a connection opens. The greeting answer is matched
 * as text. Each of the four handshake answers is written into a fresh string with ByteWriter, and
 * checked with ByteReader or by direct tests of size and bytes. The encoding and separators checks
 * test the length cap before the content, while the capabilities check tests shortness and type
 * before its length cap.
 */
#include "protocol/handshake.h"

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"

namespace quorl {

namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

GreetingAnswer read_greeting_answer(std::span<const uint8_t> payload, std::string_view* reason) {
  const std::string_view answer = as_text(payload);
  // The prefix includes the newline, so a bare "reject" is UNEXPECTED. The reason may be empty,
  // and *reason is written only in this case.
  if (answer.starts_with(GREETING_REJECT)) {
    *reason = answer.substr(GREETING_REJECT.size());
    return GreetingAnswer::REJECT;
  }
  // The comparisons are exact, so any trailing byte, as in "recalculate\n", gives UNEXPECTED.
  if (answer == GREETING_RECALCULATE) return GreetingAnswer::RECALCULATE;
  if (answer == GREETING_ACCEPT) return GreetingAnswer::ACCEPT;
  return GreetingAnswer::UNEXPECTED;
}

std::string encoding_answer(const std::array<std::string, ENCODING_TEXT_COUNT>& texts) {
  std::string payload;
  ByteWriter writer(&payload);
  for (const std::string& text : texts) {
    writer.bytes(text);
    writer.u8(0);
  }
  return payload;
}

std::string separators_answer(std::span<const std::string_view> separators,
                              TextEncoding encoding) {
  std::string payload;
  ByteWriter writer(&payload);
  for (std::string_view separator : separators) {
    if (encoding == TextEncoding::UTF16LE) {
      // A wide separator is converted to UTF-16LE and ended by a two-byte zero unit, so "/"
      // becomes 4 bytes.
      writer.bytes(utf8_to_utf16le(separator, BadUtf8::BYTE_ALONE));
      writer.u16(0);
    } else {
      writer.bytes(separator);
      writer.u8(0);
    }
  }
  return payload;
}

std::string capabilities_answer(uint8_t flags) {
  std::string payload;
  ByteWriter writer(&payload);
  writer.u8(CAPABILITIES_TYPE);
  // The middle byte is written as 0 and is never read by check_capabilities_answer.
  writer.u8(0);
  writer.u8(flags);
  return payload;
}

std::string version_answer(const PeerVersion& version) {
  std::string payload;
  ByteWriter writer(&payload);
  writer.u16(version.major);
  writer.u16(version.minor);
  writer.u16(version.build);
  writer.u32(version.patch);
  return payload;
}

HandshakeCheck check_encoding_answer(std::span<const uint8_t> payload) {
  // The size cap comes first, so a 129-byte payload is TOO_LONG whatever it holds; an empty
  // payload is CORRUPT.
  if (payload.size() > MAX_ENCODING_ANSWER) return HandshakeCheck::TOO_LONG;
  if (payload.empty()) return HandshakeCheck::CORRUPT;
  ByteReader reader(payload);
  for (size_t i = 0; i < ENCODING_TEXT_COUNT; ++i) {
    std::string_view text;
    // Each of the five texts must be terminated and non-empty; two adjacent 0 bytes make an empty
    // text and give CORRUPT.
    if (!reader.text(TextEncoding::UTF8, &text) || text.empty()) return HandshakeCheck::CORRUPT;
  }
  // Nothing may follow the fifth terminator: a sixth text or any stray byte gives CORRUPT.
  return reader.at_end() ? HandshakeCheck::VALID : HandshakeCheck::CORRUPT;
}

HandshakeCheck check_separators_answer(std::span<const uint8_t> payload, TextEncoding encoding,
                                       uint32_t* count) {
  *count = 0;
  if (payload.size() > MAX_SEPARATORS_ANSWER) return HandshakeCheck::TOO_LONG;
  ByteReader reader(payload);
  // An empty payload is VALID with a count of 0.
  while (!reader.at_end()) {
    std::string_view text;
    if (!reader.text(encoding, &text)) return HandshakeCheck::CORRUPT;
    ++*count;
  }
  return HandshakeCheck::VALID;
}

HandshakeCheck check_capabilities_answer(std::span<const uint8_t> payload, uint8_t* flags) {
  // Shortness is tested before the type, so "\x01\0" is TOO_SHORT. The type is tested before the
  // length cap, so "\x01\0\0\0" is WRONG_TYPE.
  if (payload.size() < CAPABILITIES_ANSWER_SIZE) return HandshakeCheck::TOO_SHORT;
  if (payload[0] != CAPABILITIES_TYPE) return HandshakeCheck::WRONG_TYPE;
  if (payload.size() > CAPABILITIES_ANSWER_SIZE) return HandshakeCheck::TOO_LONG;
  *flags = payload[2];
  return HandshakeCheck::VALID;
}

HandshakeCheck read_version_answer(std::span<const uint8_t> payload, PeerVersion* version) {
  // With the size fixed at 10 bytes, the reads of 2+2+2+4 bytes cannot run out.
  if (payload.size() != VERSION_ANSWER_SIZE) return HandshakeCheck::CORRUPT;
  ByteReader reader(payload);
  const bool ok = reader.u16(&version->major) && reader.u16(&version->minor) &&
                  reader.u16(&version->build) && reader.u32(&version->patch);
  return ok ? HandshakeCheck::VALID : HandshakeCheck::CORRUPT;
}

}  // namespace quorl
