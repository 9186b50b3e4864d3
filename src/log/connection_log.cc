/*
 * Writes one connection's binary log into its temporary file, keeping in commit_point the file
 * offset just past the last complete record. A request's record is opened by
 * connection_log_begin_request and stays open until connection_log_commit or
 * connection_log_write_record closes it. Job markers that arrive in between wait in held_markers
 * and are written right after that commit. connection_log_finish closes an open request with its
 * placeholder answer when markers wait behind it. A connection marker instead truncates the file
 * to commit_point, dropping the open request, then writes the held markers and itself.
 */
#include "log/connection_log.h"

#include <unistd.h>

#include <cerrno>

#include <ctime>

#include "text/message.h"

namespace quorl {
namespace {

// Reports a failed write with the connection's name and the error number.
bool write_failed(ConnectionLog* log) {
  // The failed call left its error number; ferror only tells that one happened.
  const int32_t error = errno != 0 ? errno : EIO;
  log->last_error = error;
  post("Cannot write to the log for connection {0}, error {1}",
       {text_arg(log->name.c_str()), int32_arg(error)});
  return false;
}

bool write_bytes(ConnectionLog* log, const uint8_t* data, size_t size) {
  // Zero bytes succeed without touching the stream, so an empty buffer never counts as a failure.
  if (size == 0) return true;
  if (std::fwrite(data, 1, size, log->file->stream) != size) return write_failed(log);
  return true;
}

// Cuts an unanswered request away so that the file ends with a complete record.
bool cut_back(ConnectionLog* log) {
  // With nothing committed yet there is no cut to make, and the file is left as it is.
  if (log->commit_point < 0) return true;
  FILE* stream = log->file->stream;
  // Seeking first leaves the stream at the cut, so the next write follows the last complete
  // record; the flush puts buffered bytes out before ftruncate shortens the file under them.
  if (std::fseek(stream, log->commit_point, SEEK_SET) != 0 || std::fflush(stream) != 0 ||
      ftruncate(fileno(stream), log->commit_point) != 0) {
    return write_failed(log);
  }
  // Back to -1, so a second cut without a new commit leaves the file alone.
  log->commit_point = -1;
  return true;
}

// Appends the markers held behind an answered request and commits them.
bool write_held_markers(ConnectionLog* log) {
  if (log->held_markers.empty()) return true;
  std::vector<uint8_t> markers;
  // Swapping empties held_markers before the write, so the markers are never written twice, even
  // when this write fails.
  markers.swap(log->held_markers);
  if (!write_bytes(log, markers.data(), markers.size())) return false;
  long position = std::ftell(log->file->stream);
  if (position < 0) return write_failed(log);
  // The commit point moves past the markers, so a later cut keeps them.
  log->commit_point = position;
  return true;
}

}  // namespace

bool connection_log_create(ConnectionLog* log, const char* description,
                           const char* connection_name) {
  // Each request-tracking field is reset, so a reused ConnectionLog starts with nothing pending;
  // wide is left for the caller to set.
  log->file = temp_file_create(description, "connlog");
  log->name = connection_name;
  log->commit_point = -1;
  log->placeholder.clear();
  log->placeholder_pending = false;
  log->held_markers.clear();
  return log->file != nullptr;
}

bool connection_log_write_header(ConnectionLog* log, uint32_t path_id, std::string_view url) {
  // The header is UTF-8 even for a wide connection.
  LogBytes bytes(TextEncoding::UTF8);
  bytes.byte_string(log->name);
  bytes.u32(path_id);
  bytes.byte(LOG_HOP);
  bytes.byte_string(url);
  return connection_log_append(log, bytes);
}

bool connection_log_write_first_hop(ConnectionLog* log, const LogRecord& hop) {
  LogBytes bytes(text_encoding(log->wide));
  log_record_encode(hop, &bytes);
  // Skip the kind byte and the URL, which the header already holds.
  size_t skip = 1 + hop.name.size() + 1;
  std::span<const uint8_t> rest(bytes.bytes());
  return connection_log_append(log, rest.subspan(skip)) && connection_log_commit(log);
}

bool connection_log_append(ConnectionLog* log, std::span<const uint8_t> bytes) {
  return write_bytes(log, bytes.data(), bytes.size());
}

bool connection_log_append(ConnectionLog* log, const LogBytes& bytes) {
  return connection_log_append(log, std::span<const uint8_t>(bytes.bytes()));
}

bool connection_log_begin_request(ConnectionLog* log, std::span<const uint8_t> request,
                                  std::span<const uint8_t> placeholder) {
  log->placeholder.assign(placeholder.begin(), placeholder.end());
  log->placeholder_pending = true;
  // No commit here: the record stays open until its answer is appended and committed.
  return connection_log_append(log, request);
}

bool connection_log_commit(ConnectionLog* log) {
  // The commit point is taken before the held markers are written, so they land after the
  // now-complete record.
  log->placeholder_pending = false;
  long position = std::ftell(log->file->stream);
  if (position < 0) return write_failed(log);
  log->commit_point = position;
  return write_held_markers(log);
}

bool connection_log_write_record(ConnectionLog* log, const LogRecord& record) {
  LogBytes bytes(text_encoding(log->wide));
  log_record_encode(record, &bytes);
  // A whole record is written even while a replaced answer is being left out.
  return write_bytes(log, bytes.bytes().data(), bytes.bytes().size()) && connection_log_commit(log);
}

bool connection_log_write_job_marker(ConnectionLog* log, const LogRecord& marker) {
  if (log->placeholder_pending) {
    LogBytes bytes(text_encoding(log->wide));
    log_record_encode(marker, &bytes);
    log->held_markers.insert(log->held_markers.end(), bytes.bytes().begin(),
                             bytes.bytes().end());
    return true;
  }
  return connection_log_write_record(log, marker);
}

bool connection_log_finish(ConnectionLog* log) {
  // With no markers waiting, an unanswered request is left as it stands.
  if (!log->placeholder_pending || log->held_markers.empty()) return true;
  return connection_log_append(log, log->placeholder) && connection_log_commit(log);
}

bool connection_log_write_connection_marker(ConnectionLog* log, uint8_t code, LogTime time,
                                            uint32_t error_code, std::string_view message) {
  // Cleared first, so finish can no longer append the placeholder after the cut.
  log->placeholder_pending = false;
  if (!cut_back(log)) return false;
  // The job markers held behind the request that is cut away still belong to the log.
  if (!write_held_markers(log)) return false;
  LogRecord marker;
  marker.kind = LOG_MARKER;
  marker.marker_code = code;
  marker.time = time;
  marker.error_code = error_code;
  marker.error_text = message;
  return connection_log_write_record(log, marker);
}

bool connection_log_flush(ConnectionLog* log) {
  if (std::fflush(log->file->stream) != 0) return write_failed(log);
  return true;
}

LogTime log_time_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

}  // namespace quorl
