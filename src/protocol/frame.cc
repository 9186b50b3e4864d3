/*
 * Converts frame headers between FrameHeader and their 8 wire bytes using ByteReader and
 * ByteWriter, in the order key, sequence, length.
 */
#include "protocol/frame.h"

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"

namespace quorl {

FrameHeader read_frame_header(std::span<const uint8_t, FRAME_HEADER_SIZE> bytes) {
  FrameHeader header;
  ByteReader reader(bytes);
  // The span holds the whole header, so none of the reads can run out.
  (void)(reader.u32(&header.key) && reader.u16(&header.sequence) && reader.u16(&header.length));
  return header;
}

void write_frame_header(const FrameHeader& header, std::span<uint8_t, FRAME_HEADER_SIZE> out) {
  ByteWriter writer(out);
  writer.u32(header.key);
  writer.u16(header.sequence);
  writer.u16(header.length);
}

void append_frame_header(std::string* out, uint32_t key, uint16_t sequence,
                         uint32_t payload_length) {
  ByteWriter writer(out);
  writer.u32(key);
  writer.u16(sequence);
  // The length counts the header, so a payload of 6 gives 14. The cast keeps only the low 16 bits,
  // so payload_length must stay within MAX_PAYLOAD_SIZE for the length to be right.
  writer.u16(uint16_t(payload_length + FRAME_HEADER_SIZE));
}

}  // namespace quorl
