// The one writer of wire and log bytes: little-endian fields appended to a growing buffer, or
// written into a fixed span (a request built in place in a connection's buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

/// Writes little-endian fields in order. Into a fixed span, a field that does not fit is left
/// out whole and the writer no longer counts as ok().
class ByteWriter {
 public:
  explicit ByteWriter(std::string* out) : string_(out) {}
  explicit ByteWriter(std::vector<uint8_t>* out) : vector_(out) {}
  explicit ByteWriter(std::span<uint8_t> out) : span_(out) {}

  void u8(uint8_t value) { append(&value, 1); }
  void u16(uint16_t value) { number(value, 2); }
  void u32(uint32_t value) { number(value, 4); }
  void u64(uint64_t value) { number(value, 8); }
  void bytes(std::span<const uint8_t> data) { append(data.data(), data.size()); }
  void bytes(std::string_view data) {
    append(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }

  /// Bytes written into a fixed span so far.
  size_t written() const { return written_; }
  /// False once a field did not fit in a fixed span.
  bool ok() const { return ok_; }

 private:
  void number(uint64_t value, size_t size);
  void append(const uint8_t* data, size_t size);

  std::string* string_ = nullptr;
  std::vector<uint8_t>* vector_ = nullptr;
  std::span<uint8_t> span_;
  size_t written_ = 0;
  bool ok_ = true;
};

}  // namespace quorl
