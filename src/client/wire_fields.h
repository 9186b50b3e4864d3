// Little-endian numbers of response payloads whose length the caller has checked.
#pragma once

#include <cstdint>
#include <span>

namespace quorl {

/// The 32-bit little-endian number at `at`; the caller has checked that 4 bytes are there.
inline uint32_t read_le32(std::span<const uint8_t> bytes, size_t at = 0) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

}  // namespace quorl
