/*
 * Checks parse_status_response case by case against the status table, covering each verdict and
 * the order of its checks. It then checks the error code and text predicates that a log record's
 * fields depend on. Each case also compares the error code and rest left behind, since the parse
 * fills them even for a rejected answer.
 */
#include "protocol/statuses.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/opcodes.h"

namespace quorl {
namespace {

// Writes the status low byte first, then appends the tail, so status_bytes(5, CODE) gives 05 00 00
// 00 followed by the four code bytes.
std::string status_bytes(uint32_t status, std::string tail = {}) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char(status >> (8 * i)));
  return out + tail;
}

const std::string CODE("\x2A\x00\x00\x00", 4);  // error code 42

TEST(Statuses, AnswersAreCheckedAgainstTheirRequestsRow) {
  using enum ResponseCheck;
  struct Case {
    const char* what;
    uint8_t opcode;
    std::string payload;
    ResponseCheck check;
    uint32_t error_code;
    std::string rest;
  };
  // For example, "start: error code" is 8 bytes, which matches CODE for status 5. "reset: any
  // status" passes status 77 because the reset's highest status is unbounded, and an unlisted
  // status with no tail is exactly 4 bytes.
  const Case cases[] = {
      {"too short for a status", OP_START_JOB, "abc", TOO_SHORT, 0, ""},
      {"start: accepted with trailing bytes", OP_START_JOB, status_bytes(0, "xx"), VALID, 0, "xx"},
      {"start: error code", OP_START_JOB, status_bytes(5, CODE), VALID, 42, ""},
      {"start: error code missing", OP_START_JOB, status_bytes(4), MALFORMED, 0, ""},
      {"start: error code and more", OP_START_JOB, status_bytes(6, CODE + "x"), MALFORMED, 42, "x"},
      {"start: deferred", OP_START_JOB, status_bytes(8), VALID, 0, ""},
      {"start: above the highest", OP_START_JOB, status_bytes(9), UNKNOWN_STATUS, 0, ""},
      {"edit: status alone", OP_PREFIX_ENVIRONMENT, status_bytes(4), VALID, 0, ""},
      {"edit: the length decides first", OP_SUFFIX_ENVIRONMENT, status_bytes(7, "x"), MALFORMED, 0,
       ""},
      {"edit: above the highest", OP_REPLACE_ENVIRONMENT, status_bytes(5), UNKNOWN_STATUS, 0, ""},
      {"end: above the highest", OP_END_JOB, status_bytes(3), UNKNOWN_STATUS, 0, ""},
      {"reset: any status", OP_RESET_OUTPUT, status_bytes(77), VALID, 0, ""},
      {"reset: too long", OP_RESET_OUTPUT, status_bytes(0, "x"), MALFORMED, 0, ""},
      {"step: code exactly", OP_STEP_START, status_bytes(2, CODE), VALID, 42, ""},
      {"step: code and text", OP_STEP_START, status_bytes(3, CODE + "why"), VALID, 42, "why"},
      {"step: text missing", OP_STEP_START, status_bytes(3, CODE), MALFORMED, 42, ""},
      {"step: above the highest", OP_STEP_START, status_bytes(6), UNKNOWN_STATUS, 0, ""},
      {"execute: not executed", OP_EXECUTE, status_bytes(6, CODE + "t"), VALID, 42, "t"},
      {"execute: text missing", OP_EXECUTE, status_bytes(6, CODE), MALFORMED, 42, ""},
      {"execute: above the highest", OP_EXECUTE, status_bytes(10), UNKNOWN_STATUS, 0, ""},
      {"input: code and more", OP_INPUT_TRANSFER, status_bytes(4, CODE + "x"), VALID, 42, "x"},
      {"input: being processed", OP_INPUT_TRANSFER, status_bytes(6), VALID, 0, ""},
      {"add output: status alone", OP_ADD_OUTPUT, status_bytes(1, "x"), MALFORMED, 0, "x"},
      {"add output: missing name", OP_ADD_OUTPUT, status_bytes(6, "a"), VALID, 0, "a"},
      {"add output: error too short", OP_ADD_OUTPUT, status_bytes(8, "four"), MALFORMED, 0,
       "four"},
      {"add output: error", OP_ADD_OUTPUT, status_bytes(8, "five!"), VALID, 0, "five!"},
      {"output: chunk", OP_OUTPUT_TRANSFER, status_bytes(1, "data"), VALID, 0, "data"},
      {"output: refusal with data", OP_OUTPUT_TRANSFER, status_bytes(3, "x"), MALFORMED, 0, "x"},
      {"output: failure text", OP_OUTPUT_TRANSFER, status_bytes(5, "broken"), VALID, 0, "broken"},
      {"development environment: any tail", OP_SET_DEVELOPMENT_ENVIRONMENT, status_bytes(6, "x"),
       VALID, 0, "x"},
  };
  // SCOPED_TRACE labels any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusResponse response;
    // Views the string's chars as the bytes parse_status_response takes, without copying them.
    const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                           c.payload.size());
    EXPECT_EQ(parse_status_response(c.opcode, payload, &response), c.check);
    // These are compared whatever the verdict: "start: error code and more" is MALFORMED yet still
    // carries code 42 and rest "x".
    EXPECT_EQ(response.error_code, c.error_code);
    EXPECT_EQ(std::string(response.rest.begin(), response.rest.end()), c.rest);
  }
}

TEST(Statuses, WhatALogRecordKeepsAfterItsStatus) {
  struct Case {
    uint8_t opcode;
    uint32_t status;
    bool code;
    bool text;
  };
  // OP_POLL has no row, so its status reports neither code nor text. ADD_OUTPUT status 7 is TEXT,
  // so it has a text but no code, and RESET_OUTPUT status 3 is NOTHING.
  const Case cases[] = {
      {OP_START_JOB, 4, true, false},   {OP_START_JOB, 7, false, false},
      {OP_STEP_START, 2, true, false},  {OP_STEP_START, 3, true, true},
      {OP_INPUT_TRANSFER, 4, true, false}, {OP_INPUT_TRANSFER, 5, true, true},
      {OP_EXECUTE, 6, true, true},      {OP_ADD_OUTPUT, 7, false, true},
      {OP_OUTPUT_TRANSFER, 5, false, true}, {OP_RESET_OUTPUT, 3, false, false},
      {OP_POLL, 6, false, false},       {OP_END_JOB, 1, false, false},
  };
  for (const Case& c : cases) {
    // Labels failures with the opcode number and status, since the cases have no description.
    SCOPED_TRACE(testing::Message() << int(c.opcode) << " status " << c.status);
    EXPECT_EQ(status_has_error_code(c.opcode, c.status), c.code);
    EXPECT_EQ(status_has_error_text(c.opcode, c.status), c.text);
  }
}

}  // namespace
}  // namespace quorl
