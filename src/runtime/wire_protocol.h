// The fixed numbers of the protocol between quorl and its build machines, shared by the client
// and quorld so that both sides speak from one table: the frame, the greeting, the opcodes.
#pragma once

#include <cstdint>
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

// Opcodes: the first payload byte of a request.
constexpr uint8_t OP_START_JOB = 0;
constexpr uint8_t OP_PREFIX_ENVIRONMENT = 1;
constexpr uint8_t OP_SUFFIX_ENVIRONMENT = 2;
constexpr uint8_t OP_REPLACE_ENVIRONMENT = 3;
constexpr uint8_t OP_END_JOB = 5;
constexpr uint8_t OP_CLOSE = 6;
constexpr uint8_t OP_STEP_START = 7;
constexpr uint8_t OP_SET_DEVELOPMENT_ENVIRONMENT = 8;
constexpr uint8_t OP_ADD_OUTPUT = 9;
constexpr uint8_t OP_RESET_OUTPUT = 10;
constexpr uint8_t OP_OUTPUT_TRANSFER = 11;
constexpr uint8_t OP_INPUT_TRANSFER = 12;
constexpr uint8_t OP_EXECUTE = 13;
constexpr uint8_t OP_ENCODING = 17;
constexpr uint8_t OP_SEPARATORS = 18;
constexpr uint8_t OP_VERSION = 19;
constexpr uint8_t OP_CAPABILITIES = 21;
constexpr uint8_t OP_TUNNEL = 22;
constexpr uint8_t OP_POLL = 26;

}  // namespace quorl
