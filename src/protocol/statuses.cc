/*
 * Holds one ResponseRule per request whose answer starts with a 32-bit status, and answers
 * questions from that table. status_fields gives what follows one status, the code and text
 * predicates and status_payload_fits interpret that, and parse_status_response combines them to
 * read and judge a whole answer. Unlisted statuses, and every status of an opcode with no row,
 * count as NOTHING.
 */
#include "protocol/statuses.h"

#include <cstddef>

#include "protocol/byte_reader.h"
#include "protocol/opcodes.h"

namespace quorl {
namespace {

using enum StatusFields;

// One row per request whose answer begins with a status, in opcode order.
constexpr ResponseRule RULES[] = {
    {OP_START_JOB, 8, 8, {ANYTHING, ANYTHING, ANYTHING, ANYTHING, CODE, CODE, CODE, ANYTHING, ANYTHING}},
    {OP_PREFIX_ENVIRONMENT, 4, ANY_STATUS, {NOTHING, NOTHING, NOTHING, NOTHING, NOTHING}},
    {OP_SUFFIX_ENVIRONMENT, 4, ANY_STATUS, {NOTHING, NOTHING, NOTHING, NOTHING, NOTHING}},
    {OP_REPLACE_ENVIRONMENT, 4, ANY_STATUS, {NOTHING, NOTHING, NOTHING, NOTHING, NOTHING}},
    {OP_END_JOB, 2, 2, {NOTHING, NOTHING, NOTHING}},
    {OP_STEP_START, 5, 5, {ANYTHING, ANYTHING, CODE, CODE_AND_TEXT, ANYTHING, ANYTHING}},
    {OP_SET_DEVELOPMENT_ENVIRONMENT, 6, 6,
     {ANYTHING, ANYTHING, ANYTHING, ANYTHING, ANYTHING, ANYTHING, ANYTHING}},
    {OP_ADD_OUTPUT, 8, 8,
     {NOTHING, NOTHING, NOTHING, NOTHING, NOTHING, NOTHING, TEXT, TEXT, LONG_TEXT}},
    // Any status of a reset is taken (every one but 0 fails the job); the log knows five.
    {OP_RESET_OUTPUT, ANY_STATUS, 4, {NOTHING, NOTHING, NOTHING, NOTHING, NOTHING}},
    {OP_OUTPUT_TRANSFER, 5, 5, {ANYTHING, ANYTHING, NOTHING, NOTHING, NOTHING, LONG_TEXT}},
    // Status 6 ends the connection before the log is read again, so the log never keeps it.
    {OP_INPUT_TRANSFER, 6, 5,
     {ANYTHING, ANYTHING, ANYTHING, ANYTHING, CODE_AND_MORE, CODE_AND_TEXT, ANYTHING}},
    {OP_EXECUTE, 9, 9,
     {ANYTHING, ANYTHING, ANYTHING, ANYTHING, ANYTHING, ANYTHING, CODE_AND_TEXT, ANYTHING,
      ANYTHING, ANYTHING}},
};

// True when every status of `rule` is answered by the status alone.
bool status_only(const ResponseRule& rule) {
  // Checks all MAX_STATUSES entries, where unlisted ones default to NOTHING. Only rows with
  // nothing after any status pass, such as the environment edits, the end of a job and the reset.
  for (StatusFields fields : rule.fields) {
    if (fields != NOTHING) return false;
  }
  return true;
}

}  // namespace

const ResponseRule* response_rule(uint8_t opcode) {
  for (const ResponseRule& rule : RULES) {
    if (rule.opcode == opcode) return &rule;
  }
  return nullptr;
}

StatusFields status_fields(uint8_t opcode, uint32_t status) {
  const ResponseRule* rule = response_rule(opcode);
  // The bound keeps the index inside fields. A reset answer may carry any status, so status 77
  // comes back as NOTHING and its answer must be exactly 4 bytes.
  if (rule == nullptr || status >= MAX_STATUSES) return NOTHING;
  return rule->fields[status];
}

bool status_has_error_code(uint8_t opcode, uint32_t status) {
  const StatusFields fields = status_fields(opcode, status);
  return fields == CODE || fields == CODE_AND_MORE || fields == CODE_AND_TEXT;
}

bool status_has_error_text(uint8_t opcode, uint32_t status) {
  const StatusFields fields = status_fields(opcode, status);
  return fields == TEXT || fields == LONG_TEXT || fields == CODE_AND_TEXT;
}

// size counts the 4 status bytes. TEXT needs at least 5 (one text byte), LONG_TEXT 9 (five text
// bytes) and CODE_AND_TEXT 9 (the code plus one byte), while CODE must be exactly 8.
bool status_payload_fits(uint8_t opcode, uint32_t status, size_t size) {
  switch (status_fields(opcode, status)) {
    case ANYTHING: return size >= 4;
    case NOTHING: return size == 4;
    case CODE: return size == 8;
    case CODE_AND_MORE: return size >= 8;
    case TEXT: return size >= 5;
    case LONG_TEXT: return size >= 9;
    case CODE_AND_TEXT: return size >= 9;
  }
  return false;
}

ResponseCheck parse_status_response(uint8_t opcode, std::span<const uint8_t> payload,
                                    StatusResponse* out) {
  *out = StatusResponse{};
  // opcode must have a row, because the rule is dereferenced without a check.
  const ResponseRule& rule = *response_rule(opcode);
  ByteReader reader(payload);
  if (!reader.u32(&out->status)) return ResponseCheck::TOO_SHORT;
  // This length check comes before the range check, so status 7 with one trailing byte for a
  // suffix edit is MALFORMED, not UNKNOWN_STATUS.
  if (status_only(rule) && payload.size() != 4) return ResponseCheck::MALFORMED;
  if (out->status > rule.highest_status) return ResponseCheck::UNKNOWN_STATUS;
  if (status_has_error_code(opcode, out->status) && !reader.u32(&out->error_code)) {
    return ResponseCheck::MALFORMED;
  }
  out->rest = reader.rest();
  // error_code and rest are already set when this rejects the answer. A start answer with status
  // 6, code 42 and one more byte is 9 bytes against CODE's 8, so it is MALFORMED with both fields
  // filled.
  return status_payload_fits(opcode, out->status, payload.size()) ? ResponseCheck::VALID
                                                                   : ResponseCheck::MALFORMED;
}

}  // namespace quorl
