// The records of a connection log as values, and their byte encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/byte_writer.h"
#include "protocol/opcodes.h"
#include "protocol/poll_items.h"
#include "text/encoding.h"

namespace quorl {

// Record kinds. A kind that mirrors a request is that request's opcode.
constexpr uint8_t LOG_START_JOB = OP_START_JOB;
constexpr uint8_t LOG_PREFIX_ENVIRONMENT = OP_PREFIX_ENVIRONMENT;
constexpr uint8_t LOG_SUFFIX_ENVIRONMENT = OP_SUFFIX_ENVIRONMENT;
constexpr uint8_t LOG_REPLACE_ENVIRONMENT = OP_REPLACE_ENVIRONMENT;
constexpr uint8_t LOG_END_JOB = OP_END_JOB;
constexpr uint8_t LOG_STEP_START = OP_STEP_START;
constexpr uint8_t LOG_SET_DEVELOPMENT_ENVIRONMENT = OP_SET_DEVELOPMENT_ENVIRONMENT;
constexpr uint8_t LOG_ADD_OUTPUT = OP_ADD_OUTPUT;
constexpr uint8_t LOG_RESET_OUTPUT = OP_RESET_OUTPUT;
constexpr uint8_t LOG_OUTPUT_TRANSFER = OP_OUTPUT_TRANSFER;
constexpr uint8_t LOG_INPUT_TRANSFER = OP_INPUT_TRANSFER;
constexpr uint8_t LOG_EXECUTE = OP_EXECUTE;
constexpr uint8_t LOG_VERSION = OP_VERSION;
constexpr uint8_t LOG_HOP = OP_TUNNEL;
constexpr uint8_t LOG_POLL = OP_POLL;
/// First byte of a marker record (followed by FF, FF and the marker code).
constexpr uint8_t LOG_MARKER = 0xFF;

// Marker codes.
constexpr uint8_t MARKER_OUTPUT_ARCHIVE_FAILED = 249;
constexpr uint8_t MARKER_INPUT_ARCHIVE_FAILED = 250;
constexpr uint8_t MARKER_JOB_PATH_FAILED = 251;
constexpr uint8_t MARKER_JOB_FAILED = 252;
constexpr uint8_t MARKER_PROTOCOL_ERROR = 254;
constexpr uint8_t MARKER_CONNECTION_ERROR = 255;

/// The job ID byte of a job that has no ID on its connection.
constexpr uint8_t NO_JOB_ID = 255;
/// Bit of the end-job record's job flags that marks the job as failed.
constexpr uint32_t LOG_JOB_FAILED_FLAG = 0x4000;
/// Longest socket address a hop record may carry.
constexpr uint32_t LOG_MAX_ADDRESS = 128;

// Hop types.
constexpr uint32_t HOP_DIRECT = 0;
constexpr uint32_t HOP_URL_REFUSED = 1;
constexpr uint32_t HOP_CORRUPT_REQUEST = 2;
constexpr uint32_t HOP_PROTOCOL_ERROR = 3;
constexpr uint32_t HOP_NOT_PREPARED = 4;
constexpr uint32_t HOP_SSH = 5;

/// A real-time clock reading as logs store it.
struct LogTime {
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const LogTime&) const = default;
};

/// One record of a connection log, decoded. Only the fields of `kind` (and `marker_code`)
/// are meaningful. Fields marked "text" hold the raw encoded units of the log without their
/// terminator: bytes in a narrow log, UTF-16LE byte pairs in a wide one.
struct LogRecord {
  uint8_t kind = LOG_START_JOB;
  uint8_t marker_code = 0;
  uint8_t job_id = NO_JOB_ID;
  std::string job_name;  // start job; a marker of a job that has no ID
  uint8_t concurrency_factor = 0;
  uint32_t status = 0;       // record status, end status, or hop type for hops
  uint32_t error_code = 0;
  LogTime time;
  std::string connection_name;
  uint32_t path_id = 0;
  std::string name;   // variable name (text), development environment, hop URL
  std::string value;  // variable value (text)
  std::string error_text;  // record texts; a marker's reason or message
  uint32_t job_flags = 0;
  uint8_t argument_mode = 0;
  std::vector<uint8_t> argument_flags;
  std::string directory;   // text
  std::string executable;  // text
  std::vector<std::string> parameters;  // texts
  std::vector<std::string> outputs;     // texts
  bool keep = false;
  uint16_t major = 0, minor = 0, build = 0;
  uint32_t patch = 0;
  std::string address;
  uint32_t command_line_length = 0;
  std::string command_line;
  std::vector<PollItem> items;  // without the closing item 15
  std::vector<std::string> details;
  std::string message;  // marker 250's client text
  std::string path;
  bool operator==(const LogRecord&) const = default;
};

/// A log record's bytes, written through protocol's ByteWriter: its fields, and the log's own
/// times and texts of the log's width.
class LogBytes {
 public:
  explicit LogBytes(TextEncoding encoding) : wide_(encoding == TextEncoding::UTF16LE) {}
  void byte(uint8_t value) { writer().u8(value); }
  void u16(uint16_t value) { writer().u16(value); }
  void u32(uint32_t value) { writer().u32(value); }
  void u64(uint64_t value) { writer().u64(value); }
  void time(LogTime value);
  /// The bytes, then one 0 byte.
  void byte_string(std::string_view text);
  /// Raw encoded units (see LogRecord), then the terminator the log's width needs.
  void text(std::string_view encoded);
  void raw(std::string_view bytes) { writer().bytes(bytes); }
  bool wide() const { return wide_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  ByteWriter writer() { return ByteWriter(&bytes_); }

  bool wide_;
  std::vector<uint8_t> bytes_;
};

/// Encodes a UTF-8 text as a log text: unchanged for a narrow log, UTF-16LE for a wide one.
std::string log_text(std::string_view utf8, TextEncoding encoding);

/// Appends the whole record (kind byte or marker bytes included) to `out`.
void log_record_encode(const LogRecord& record, LogBytes* out);

}  // namespace quorl
