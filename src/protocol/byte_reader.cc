/*
 * Implements ByteReader's reads. Each read checks the remaining bytes through short_of, which
 * records the shortfall in ran_out_, and moves position_ only on success, so a failed read leaves
 * the reader where it was.
 */
#include "protocol/byte_reader.h"

namespace quorl {

bool ByteReader::short_of(size_t count) {
  if (remaining() >= count) return false;
  ran_out_ = true;
  return true;
}

template <typename T>
bool ByteReader::number(T* value) {
  if (short_of(sizeof(T))) return false;
  *value = static_cast<T>(load_little_endian(bytes_.data() + position_, sizeof(T)));
  position_ += sizeof(T);
  return true;
}

bool ByteReader::u8(uint8_t* value) { return number(value); }
bool ByteReader::u16(uint16_t* value) { return number(value); }
bool ByteReader::u32(uint32_t* value) { return number(value); }
bool ByteReader::u64(uint64_t* value) { return number(value); }

bool ByteReader::bytes(size_t count, std::span<const uint8_t>* out) {
  if (short_of(count)) return false;
  *out = bytes_.subspan(position_, count);
  position_ += count;
  return true;
}

bool ByteReader::bytes(size_t count, std::string_view* out) {
  std::span<const uint8_t> raw;
  if (!bytes(count, &raw)) return false;
  *out = std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
  return true;
}

bool ByteReader::text(TextEncoding encoding, std::string_view* text) {
  const bool wide = encoding == TextEncoding::UTF16LE;
  const size_t unit = wide ? 2 : 1;
  // Steps one unit at a time from the current position, so in wide text a zero pair ends the text
  // only when it lies at an even distance from the start. A lone trailing byte is never examined.
  for (size_t at = position_; at + unit <= bytes_.size(); at += unit) {
    if (bytes_[at] != 0 || (wide && bytes_[at + 1] != 0)) continue;
    *text =
        std::string_view(reinterpret_cast<const char*>(bytes_.data()) + position_, at - position_);
    position_ = at + unit;
    return true;
  }
  // No terminator was found: the position is unchanged and the text counts as having run out, so a
  // caller can retry with more bytes.
  ran_out_ = true;
  return false;
}

}  // namespace quorl
