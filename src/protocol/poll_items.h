// The items of a poll answer: what a machine reports about the processes of a connection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorl {

/// The item byte that begins each item of a poll answer; connection logs keep the same numbers.
enum PollItemCode : uint8_t {
  POLL_STDOUT = 0,                 // job ID, elapsed, 16-bit length, data
  POLL_STDOUT_END = 1,             // as POLL_STDOUT, then standard output has ended
  POLL_STDERR = 2,                 // as POLL_STDOUT
  POLL_STDERR_END = 3,             // as POLL_STDOUT, then standard error has ended
  POLL_RETURNED = 4,               // job ID, elapsed, exit value
  POLL_SIGNALLED = 5,              // job ID, elapsed, signal
  POLL_STARTUP_FAILED = 6,         // job ID, elapsed, error code
  POLL_CLOCK_ERROR = 7,            // job ID, elapsed, value
  POLL_CHILD_COMM_ERROR = 8,       // job ID, elapsed, value
  POLL_CHILD_REQUEST_ERROR = 9,    // job ID, text length, elapsed, value, text
  POLL_TERMINATE_FAILURE = 10,     // as POLL_CHILD_REQUEST_ERROR
  POLL_STATUS_CHECK_FAILURE = 11,  // as POLL_CHILD_REQUEST_ERROR
  POLL_IDLE = 12,                  // nothing happened
  POLL_STDOUT_THROTTLED = 13,      // job ID, elapsed
  POLL_STDERR_THROTTLED = 14,      // job ID, elapsed
  POLL_END = 15,                   // never on the wire: closes a poll record in a log
  POLL_LOAD_REPORT = 16,           // one byte: the load
  POLL_LOAD_REPORT_2 = 17,         // one byte: the load in units of 256
};

/// One item of a poll answer or of a poll record. `data` holds the output bytes (items 0 to 3) or the message
/// (items 9 to 11); `value` the exit value, signal, error code or load byte.
struct PollItem {
  uint8_t item = POLL_IDLE;
  uint8_t job_id = 0;
  uint64_t elapsed = 0;
  uint32_t value = 0;
  std::string data;
  bool operator==(const PollItem&) const = default;
};

/// Reads every item of a poll answer into `items` (their fields as PollItem holds them; the
/// load items 16 and 17 keep their byte in `value`). False when an item does not fit in the
/// bytes left or its item byte is invalid (15, above 17).
[[nodiscard]] bool parse_poll_items(std::span<const uint8_t> payload, std::vector<PollItem>* items);

}  // namespace quorl
