/*
 * Writes numbers least significant byte first through one append, which sends the bytes to
 * whichever target the constructor set: string, vector or fixed span.
 */
#include "protocol/byte_writer.h"

#include <cstring>

namespace quorl {

void ByteWriter::number(uint64_t value, size_t size) {
  uint8_t bytes[8];
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(value >> (8 * i));
  append(bytes, size);
}

void ByteWriter::append(const uint8_t* data, size_t size) {
  if (string_ != nullptr) {
    string_->append(reinterpret_cast<const char*>(data), size);
  } else if (vector_ != nullptr) {
    vector_->insert(vector_->end(), data, data + size);
  } else if (ok_ && span_.size() - written_ >= size) {
    if (size != 0) std::memcpy(span_.data() + written_, data, size);
    written_ += size;
  } else {
    ok_ = false;
  }
}

}  // namespace quorl
