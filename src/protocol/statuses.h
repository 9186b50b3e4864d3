// The statuses that begin every answer to a job request, one enumeration per request, and the
// table that says, per opcode, which statuses exist and what follows each on the wire and in a
// connection log. quorl checks answers against it, quorld answers from it, and the log reader
// and writer take the fields of a request record from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorl {

enum class StartJobStatus : uint32_t {
  STARTED = 0,
  NO_JOB_RECORD = 1,
  ID_IN_USE = 2,
  NO_ENVIRONMENT = 3,
  NO_CLOCK = 4,            // with an error code
  NO_WORK_AREA = 5,        // with an error code
  CANNOT_OPEN_WORK_AREA = 6,  // with an error code
  CORRUPT = 7,
  DEFERRED = 8,  // the machine is too loaded for the job's concurrency factor
};

enum class DevelopmentEnvironmentStatus : uint32_t {
  SET = 0,
  INVALID_JOB = 1,
  UNKNOWN = 2,
  CORRUPT = 3,
  WRONG_TIME = 4,
  NO_MEMORY = 5,
  UNSUPPORTED = 6,
};

/// The statuses of the replace, prefix and suffix environment requests.
enum class EnvironmentStatus : uint32_t {
  EDITED = 0,
  INVALID_JOB = 1,
  NO_MEMORY = 2,
  CORRUPT = 3,
  WRONG_TIME = 4,
};

enum class EndJobStatus : uint32_t {
  ENDED = 0,
  INVALID_JOB = 1,
  CORRUPT = 2,
};

enum class StepStartStatus : uint32_t {
  STARTED = 0,
  INVALID_JOB = 1,
  NO_FILE_TIMES = 2,  // with an error code
  FAILED = 3,         // with an error code and a text
  NO_MEMORY = 4,
  CORRUPT = 5,
};

enum class ExecuteStatus : uint32_t {
  STARTED = 0,
  INVALID_JOB = 1,
  NO_STEP = 2,
  CORRUPT = 3,
  NO_MEMORY = 4,
  ALREADY_RUNNING = 5,
  NOT_EXECUTED = 6,  // with an error code and a text
  VARIABLE_NOT_SET = 7,
  SETUP_IN_PROGRESS = 8,
  OUTPUT_IN_PROGRESS = 9,
};

enum class InputTransferStatus : uint32_t {
  ACCEPTED = 0,
  INVALID_JOB = 1,
  STEP_STARTED = 2,
  NO_MEMORY = 3,
  NO_FILE_TIMES = 4,  // with an error code
  FAILED = 5,         // with an error code and a text
  BEING_PROCESSED = 6,
};

enum class AddOutputStatus : uint32_t {
  ADDED = 0,
  INVALID_JOB = 1,
  CORRUPT = 2,
  WRONG_TIME = 3,
  NO_MEMORY = 4,
  OUTPUT_IN_PROGRESS = 5,
  MISSING = 6,  // with the name of the missing output
  REFUSED = 7,  // with the path the machine does not accept
  ERROR = 8,    // with an error text of at least five bytes
};

enum class ResetOutputStatus : uint32_t {
  RESET = 0,
  INVALID_JOB = 1,
  CORRUPT = 2,
  WRONG_TIME = 3,
  OUTPUT_IN_PROGRESS = 4,
};

enum class OutputTransferStatus : uint32_t {
  CHUNK = 0,       // followed by archive data
  LAST_CHUNK = 1,  // followed by the last archive data
  INVALID_JOB = 2,
  CORRUPT = 3,
  WRONG_TIME = 4,
  FAILED = 5,  // with an error text of at least five bytes
};

/// The statuses of a tunnel request: the tunnel is open (an address follows), the server
/// tunnels to no agent of that name, the request is corrupt, or the agent cannot be reached
/// (an error code and a text follow).
enum class TunnelStatus : uint32_t {
  OPEN = 0,
  REFUSED = 1,
  CORRUPT = 3,
  FAILED = 4,
};

/// The status of the answer to a close request: the peer closes once it has gone out.
enum class CloseStatus : uint32_t {
  CLOSING = 0,
};

/// The wire value of a status.
template <typename Status>
constexpr uint32_t status_value(Status status) {
  return static_cast<uint32_t>(status);
}

/// What follows the 32-bit status of an answer with one status.
enum class StatusFields : uint8_t {
  NOTHING,         // the status alone
  ANYTHING,        // whatever the request's handler makes of it (archive data), or nothing
  CODE,            // a 32-bit error code, nothing after it
  CODE_AND_MORE,   // a 32-bit error code, then whatever follows
  TEXT,            // a text of at least one byte (its end is the frame's)
  LONG_TEXT,       // a text of at least five bytes
  CODE_AND_TEXT,   // a 32-bit error code and a text of at least one byte
};

/// A highest status that lets every status through: it is kept as it came.
constexpr uint32_t ANY_STATUS = 0xFFFFFFFF;

/// The most statuses one request has.
constexpr uint32_t MAX_STATUSES = 10;

/// What the protocol says of the answer to one request.
struct ResponseRule {
  uint8_t opcode = 0;
  /// The highest status an answer may carry.
  uint32_t highest_status = 0;
  /// The highest status a log record of the request may carry.
  uint32_t highest_logged_status = 0;
  /// What follows each status, by status; NOTHING after the last one listed.
  StatusFields fields[MAX_STATUSES] = {};
};


/// The rule of `opcode`'s answer; null for a request whose answer has no status.
const ResponseRule* response_rule(uint8_t opcode);

/// What follows `status` in an answer to `opcode` (NOTHING for a status or opcode the table
/// does not list).
StatusFields status_fields(uint8_t opcode, uint32_t status);
/// Whether `status` of `opcode` carries a 32-bit error code after it (on the wire and in a log).
bool status_has_error_code(uint8_t opcode, uint32_t status);
/// Whether `status` of `opcode` carries a text (in a log: a byte string after the error code).
bool status_has_error_text(uint8_t opcode, uint32_t status);
/// Whether a payload of `size` bytes (status included) is long enough, and not too long, for
/// the fields `status` of `opcode` announces.
bool status_payload_fits(uint8_t opcode, uint32_t status, size_t size);

/// The fields of a status answer, read with its request's rule.
struct StatusResponse {
  uint32_t status = 0;
  uint32_t error_code = 0;  // where the status carries one
  /// What follows the status and its error code: a text, archive data, or nothing.
  std::span<const uint8_t> rest;
};

/// How an answer measures up to its request's rule.
enum class ResponseCheck : uint8_t {
  VALID,
  TOO_SHORT,       // shorter than a status
  MALFORMED,       // its length does not fit its status
  UNKNOWN_STATUS,  // a status above the request's highest
};

/// Reads the answer to `opcode` (which must have a rule) into `*out` and checks it. An answer
/// shorter than a status is TOO_SHORT; MALFORMED, before its status is looked at, is one whose request
/// answers every status with the status alone and that is not 4 bytes long. Then a status above
/// the highest is UNKNOWN_STATUS, and one whose fields do not fit the payload MALFORMED.
/// `*out` holds what could be read (the status, once there are 4 bytes) whatever the verdict.
ResponseCheck parse_status_response(uint8_t opcode, std::span<const uint8_t> payload,
                                    StatusResponse* out);

}  // namespace quorl
