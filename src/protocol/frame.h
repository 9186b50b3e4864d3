// The frame every request and response travels in, and the greeting that opens a connection:
// an 8-byte little-endian header (connection key, sequence, total length) and a payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorl {

/// Bytes of a frame's header: the connection key, the sequence and the total length.
constexpr uint32_t FRAME_HEADER_SIZE = 8;
/// A frame's largest total length (its length field has 16 bits).
constexpr uint32_t MAX_FRAME_SIZE = 65535;
/// The largest payload of one frame.
constexpr uint32_t MAX_PAYLOAD_SIZE = MAX_FRAME_SIZE - FRAME_HEADER_SIZE;

/// The greeting's payload, sent without a terminator under sequence 0.
constexpr std::string_view GREETING = "Quorlinvane Direct 1.0";

/// The fields of a frame header. `length` counts the whole frame, header included; a frame of
/// the header alone is a keep-alive (or the answer of a request that has no payload).
struct FrameHeader {
  uint32_t key = 0;
  uint16_t sequence = 0;
  uint16_t length = 0;
  bool operator==(const FrameHeader&) const = default;
};

/// The header at the start of `bytes`.
FrameHeader read_frame_header(std::span<const uint8_t, FRAME_HEADER_SIZE> bytes);
/// Writes `header` into the first FRAME_HEADER_SIZE bytes of `out`.
void write_frame_header(const FrameHeader& header, std::span<uint8_t, FRAME_HEADER_SIZE> out);
/// Appends the header of a frame whose payload has `payload_length` bytes.
void append_frame_header(std::string* out, uint32_t key, uint16_t sequence,
                         uint32_t payload_length);

}  // namespace quorl
