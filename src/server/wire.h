// The bytes quorld exchanges with a client: frame header, opcodes, statuses, and bounded
// little-endian readers and writers over request and response payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/wire_protocol.h"
#include "text/encoding.h"

namespace quorl {


// Poll items.
constexpr uint8_t ITEM_STDOUT = 0;
constexpr uint8_t ITEM_STDOUT_END = 1;
constexpr uint8_t ITEM_STDERR = 2;
constexpr uint8_t ITEM_STDERR_END = 3;
constexpr uint8_t ITEM_EXIT = 4;
constexpr uint8_t ITEM_SIGNAL = 5;
constexpr uint8_t ITEM_START_FAILED = 6;
constexpr uint8_t ITEM_IDLE = 12;
constexpr uint8_t ITEM_STDOUT_THROTTLED = 13;
constexpr uint8_t ITEM_STDERR_THROTTLED = 14;
constexpr uint8_t ITEM_LOAD = 16;
constexpr uint8_t ITEM_LOAD_256 = 17;

/// Reads little-endian fields from a payload; every read fails once the bytes run out.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  /// Bytes not read yet.
  size_t remaining() const { return bytes_.size() - position_; }
  /// The unread bytes.
  std::span<const uint8_t> rest() const { return bytes_.subspan(position_); }

  [[nodiscard]] bool u8(uint8_t* value);
  [[nodiscard]] bool u16(uint16_t* value);
  [[nodiscard]] bool u32(uint32_t* value);
  /// A text ended by one 0 byte (narrow) or one 0 unit of two bytes (wide); the terminator is
  /// consumed and not part of `*text`. Wide texts are handed back as their raw UTF-16LE bytes.
  [[nodiscard]] bool text(TextEncoding encoding, std::string_view* text);

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

/// Appends little-endian fields to a payload.
class ByteWriter {
 public:
  explicit ByteWriter(std::string* out) : out_(out) {}
  void u8(uint8_t value) { out_->push_back(char(value)); }
  void u16(uint16_t value);
  void u32(uint32_t value);
  void u64(uint64_t value);
  void bytes(std::string_view data) { out_->append(data); }

 private:
  std::string* out_;
};

/// Appends a frame header for a frame of `payload_length` bytes after the header.
void append_frame_header(std::string* out, uint32_t key, uint16_t sequence,
                         uint32_t payload_length);

/// UTF-16LE bytes as UTF-8. False when a surrogate is unpaired or the byte count is odd.
[[nodiscard]] bool utf16le_to_utf8(std::string_view units, std::string* out);
/// UTF-8 text as UTF-16LE bytes.
std::string utf8_to_utf16(std::string_view text);

/// A text of a request as UTF-8: unchanged when narrow, converted when wide. False when a wide
/// text is not valid UTF-16LE or a narrow one holds no valid bytes (it never does: any byte
/// other than 0 is accepted).
[[nodiscard]] bool request_text(std::string_view raw, TextEncoding encoding, std::string* out);

}  // namespace quorl
