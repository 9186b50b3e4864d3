// Opcodes: the first payload byte of a request. The numbers are the same on both sides of a
// connection and in the connection logs, whose request records are kinded by them.
#pragma once

#include <cstdint>

namespace quorl {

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
