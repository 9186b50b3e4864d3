// The one bounded reader of wire payloads: little-endian fields taken in order from a span,
// every read failing (and taking nothing) once the bytes run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "text/encoding.h"

namespace quorl {

/// Reads little-endian fields from a payload; every read fails once the bytes run out.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  /// Bytes not read yet.
  size_t remaining() const { return bytes_.size() - position_; }
  /// True when every byte has been read.
  bool at_end() const { return position_ == bytes_.size(); }
  /// True once a read failed: the bytes ran out before the field ended. A parser that reads
  /// a stream piece by piece tries the record again with more bytes.
  bool ran_out() const { return ran_out_; }
  /// The unread bytes.
  std::span<const uint8_t> rest() const { return bytes_.subspan(position_); }

  [[nodiscard]] bool u8(uint8_t* value);
  [[nodiscard]] bool u16(uint16_t* value);
  [[nodiscard]] bool u32(uint32_t* value);
  [[nodiscard]] bool u64(uint64_t* value);
  /// The next `count` bytes.
  [[nodiscard]] bool bytes(size_t count, std::span<const uint8_t>* out);
  /// The next `count` bytes as a text view.
  [[nodiscard]] bool bytes(size_t count, std::string_view* out);
  /// A text ended by one 0 byte (narrow) or one 0 unit of two bytes (wide); the terminator is
  /// consumed and not part of `*text`. Wide texts are handed back as their raw UTF-16LE bytes.
  [[nodiscard]] bool text(TextEncoding encoding, std::string_view* text);

 private:
  template <typename T>
  bool number(T* value);

  bool short_of(size_t count);

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool ran_out_ = false;
};

}  // namespace quorl
