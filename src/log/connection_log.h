// The writer of one connection's binary log, with the commit rule that keeps it readable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_record.h"
#include "runtime/temp_file.h"

namespace quorl {

/// One connection's log while the connection runs. A record that mirrors a request is begun
/// when the request is sent and completed with its answer; the commit point is the file
/// position after the last complete record.
struct ConnectionLog {
  TempFile* file = nullptr;
  std::string name;  // the connection's name, for failure messages
  bool wide = false;  // texts of this connection are UTF-16
  int64_t commit_point = -1;  // -1: none
  /// Bytes that complete the outstanding request's record if its answer never comes.
  std::vector<uint8_t> placeholder;
  bool placeholder_pending = false;
  /// Job markers that came while a request was unanswered, in order: they follow its record
  /// once the answer has completed it, so that the answer is neither lost nor split.
  std::vector<uint8_t> held_markers;
  int32_t last_error = 0;  // error number of the last failed write, 0 before any
};

/// Creates the temporary file (kind "connlog"). False when it cannot be made; the registry has
/// posted why and the caller posts "Cannot create a connection log for job {0}".
[[nodiscard]] bool connection_log_create(ConnectionLog* log, const char* description,
                                         const char* connection_name);

/// Writes the header and the start of the first hop record: the name, 0, `path_id`, the hop
/// kind byte, the URL and 0. The hop is completed by connection_log_write_first_hop.
[[nodiscard]] bool connection_log_write_header(ConnectionLog* log, uint32_t path_id,
                                               std::string_view url);
/// Completes the first hop record (`hop` gives the hop type and its fields; its URL is not
/// written again) and commits it.
[[nodiscard]] bool connection_log_write_first_hop(ConnectionLog* log, const LogRecord& hop);

/// Appends raw bytes (a request or response payload, or fields the client adds to it). Answer
/// bytes of a request already completed by its placeholder are dropped.
[[nodiscard]] bool connection_log_append(ConnectionLog* log, std::span<const uint8_t> bytes);
/// Appends the encoded fields in `bytes`.
[[nodiscard]] bool connection_log_append(ConnectionLog* log, const LogBytes& bytes);

/// Begins a request's record with `request` and keeps `placeholder`, the answer written in
/// its place should a job-level marker have to follow before the answer came.
[[nodiscard]] bool connection_log_begin_request(ConnectionLog* log,
                                                std::span<const uint8_t> request,
                                                std::span<const uint8_t> placeholder);
/// Moves the commit point to the end of the file: the record in progress is complete. Drops
/// any pending placeholder.
[[nodiscard]] bool connection_log_commit(ConnectionLog* log);
/// Appends a whole record and commits it.
[[nodiscard]] bool connection_log_write_record(ConnectionLog* log, const LogRecord& record);

/// Writes a job-level marker (249 to 252). While a request is unanswered the marker is held
/// and follows the request's record when the answer commits it; when the answer never comes
/// (connection_log_finish) the record is completed with its placeholder answer first. Either
/// way the marker follows a complete record.
[[nodiscard]] bool connection_log_write_job_marker(ConnectionLog* log, const LogRecord& marker);
/// Writes a protocol (254) or connection (255) error marker: cuts the file back to the
/// commit point, which drops a request whose answer never came, then appends the marker.
[[nodiscard]] bool connection_log_write_connection_marker(ConnectionLog* log, uint8_t code,
                                                          LogTime time, uint32_t error_code,
                                                          std::string_view message);

/// Before the log is handed over: completes an unanswered request with its placeholder answer
/// if markers wait behind it, and writes them.
[[nodiscard]] bool connection_log_finish(ConnectionLog* log);

/// Puts what the log holds on disk. False after posting the write failure.
[[nodiscard]] bool connection_log_flush(ConnectionLog* log);

/// The real-time clock now, as logs store it.
LogTime log_time_now();

}  // namespace quorl
