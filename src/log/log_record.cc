/*
 * Serializes LogRecord values into connection log bytes. LogBytes appends fixed-width integers
 * through ByteWriter, plus two string forms: a byte string always ends with one zero byte, and a
 * text ends with one zero byte in a narrow log and two in a wide UTF-16LE log. log_record_encode
 * picks the layout by kind. Markers, version, hop and poll records each have their own layout.
 * Every other kind is a job record that starts with the kind and job ID and, for most kinds, ends
 * with a status followed by an optional error code and text.
 */
#include "log/log_record.h"

#include "protocol/statuses.h"
#include "text/encoding.h"

namespace quorl {

void LogBytes::time(LogTime value) {
  u32(value.seconds);
  u32(value.nanoseconds);
}

void LogBytes::byte_string(std::string_view text) {
  raw(text);
  byte(0);
}

// In a wide log the terminator is a 16-bit zero, so an empty text there is the two bytes 00 00.
void LogBytes::text(std::string_view encoded) {
  raw(encoded);
  byte(0);
  if (wide_) byte(0);
}

// In a wide log, BadUtf8::BYTE_LEADS is passed to the UTF-16LE conversion.
std::string log_text(std::string_view utf8, TextEncoding encoding) {
  if (encoding == TextEncoding::UTF8) return std::string(utf8);
  return utf8_to_utf16le(utf8, BadUtf8::BYTE_LEADS);
}

namespace {

void encode_job(const LogRecord& r, LogBytes* out) {
  out->byte(r.job_id);
  // A job without an ID on its connection is identified by its name after the NO_JOB_ID byte.
  if (r.job_id == NO_JOB_ID) out->byte_string(r.job_name);
}

void encode_execute_arguments(const LogRecord& r, LogBytes* out) {
  out->byte(r.argument_mode);
  if (r.argument_mode == 0) {
    // Texts of a wide log start on an even offset.
    if (out->wide()) out->byte(0);
  } else {
    // A nonzero mode carries a count byte and then one flags byte per entry. The count keeps only
    // the low 8 bits of the vector's size.
    out->byte(static_cast<uint8_t>(r.argument_flags.size()));
    for (uint8_t flags : r.argument_flags) out->byte(flags);
  }
  out->text(r.directory);
  out->text(r.executable);
  for (const std::string& parameter : r.parameters) out->text(parameter);
  // The empty text ends the parameter list.
  out->text("");
}

void encode_output_list(const LogRecord& r, LogBytes* out) {
  for (const std::string& name : r.outputs) out->text(name);
  // Without keep, the list ends with an empty text. With keep, a 0xFEFF unit (wide) or a 0xFF byte
  // (narrow) takes the terminator's place.
  if (!r.keep) {
    out->text("");
  } else if (out->wide()) {
    out->u16(0xFEFF);
  } else {
    out->byte(0xFF);
  }
}

void encode_hop(const LogRecord& r, LogBytes* out) {
  out->byte_string(r.name);
  out->u32(r.status);
  // Direct and SSH hops carry the address with a u32 length prefix, and SSH adds the command line.
  // Both return without writing a time. Every other type ends with the time, and a not-prepared
  // hop writes its error code and text first.
  if (r.status == HOP_DIRECT || r.status == HOP_SSH) {
    out->u32(static_cast<uint32_t>(r.address.size()));
    out->raw(r.address);
    if (r.status == HOP_SSH) {
      out->u32(r.command_line_length);
      out->byte_string(r.command_line);
    }
    return;
  }
  if (r.status == HOP_NOT_PREPARED) {
    out->u32(r.error_code);
    out->byte_string(r.error_text);
  }
  out->time(r.time);
}

void encode_poll_item(const PollItem& item, LogBytes* out) {
  out->byte(item.item);
  // Relies on the poll item numbers being ordered. Idle and end items are the item byte alone, and
  // load reports add one value byte. Items from CHILD_REQUEST_ERROR to STATUS_CHECK_FAILURE carry
  // a one-byte data length, the elapsed time, a value and the data. The remaining items carry the
  // job and elapsed time, then 16-bit-length data up to STDERR_END, or a u32 value up to
  // CHILD_COMM_ERROR.
  if (item.item == POLL_IDLE || item.item == POLL_END) return;
  if (item.item == POLL_LOAD_REPORT || item.item == POLL_LOAD_REPORT_2) {
    out->byte(static_cast<uint8_t>(item.value));
    return;
  }
  out->byte(item.job_id);
  if (item.item >= POLL_CHILD_REQUEST_ERROR && item.item <= POLL_STATUS_CHECK_FAILURE) {
    out->byte(static_cast<uint8_t>(item.data.size()));
    out->u64(item.elapsed);
    out->u32(item.value);
    out->raw(item.data);
    return;
  }
  out->u64(item.elapsed);
  if (item.item <= POLL_STDERR_END) {
    out->u16(static_cast<uint16_t>(item.data.size()));
    out->raw(item.data);
  } else if (item.item <= POLL_CHILD_COMM_ERROR) {
    out->u32(item.value);
  }
}

void encode_marker(const LogRecord& r, LogBytes* out) {
  for (int i = 0; i < 3; ++i) out->byte(LOG_MARKER);
  out->byte(r.marker_code);
  // Codes from MARKER_PROTOCOL_ERROR up name no job; they carry only the time, error code and
  // text.
  if (r.marker_code >= MARKER_PROTOCOL_ERROR) {
    out->time(r.time);
    out->u32(r.error_code);
    out->byte_string(r.error_text);
    return;
  }
  encode_job(r, out);
  out->time(r.time);
  out->u32(r.error_code);
  out->byte_string(r.error_text);
  // Codes up to MARKER_INPUT_ARCHIVE_FAILED, such as the two archive failures, list details closed
  // by an empty byte string. Code 250 then adds its client message.
  if (r.marker_code <= MARKER_INPUT_ARCHIVE_FAILED) {
    for (const std::string& detail : r.details) out->byte_string(detail);
    out->byte_string("");
    if (r.marker_code == MARKER_INPUT_ARCHIVE_FAILED) out->byte_string(r.message);
  }
  // Every marker of a job except MARKER_JOB_FAILED ends with a path.
  if (r.marker_code != MARKER_JOB_FAILED) out->byte_string(r.path);
}

void encode_job_record(const LogRecord& r, LogBytes* out) {
  out->byte(r.job_id);
  // Start-job and end-job records return early with their own layouts. Environment,
  // development-environment, add-output and execute records add fields before the common status
  // tail, and any other kind has only the tail.
  switch (r.kind) {
    case LOG_START_JOB:
      out->byte(r.concurrency_factor);
      out->u32(r.status);
      // status_has_error_code and status_has_error_text decide from the kind and status whether
      // the optional fields follow.
      if (status_has_error_code(r.kind, r.status)) out->u32(r.error_code);
      out->time(r.time);
      out->byte_string(r.connection_name);
      out->u32(r.path_id);
      out->byte_string(r.job_name);
      return;
    case LOG_PREFIX_ENVIRONMENT:
    case LOG_SUFFIX_ENVIRONMENT:
    case LOG_REPLACE_ENVIRONMENT:
      out->text(r.name);
      out->text(r.value);
      break;
    case LOG_END_JOB:
      out->u32(r.status);
      out->time(r.time);
      out->u32(r.job_flags);
      return;
    case LOG_SET_DEVELOPMENT_ENVIRONMENT: out->byte_string(r.name); break;
    case LOG_ADD_OUTPUT: encode_output_list(r, out); break;
    case LOG_EXECUTE: encode_execute_arguments(r, out); break;
    default: break;
  }
  out->u32(r.status);
  if (status_has_error_code(r.kind, r.status)) out->u32(r.error_code);
  if (status_has_error_text(r.kind, r.status)) out->byte_string(r.error_text);
}

}  // namespace

void log_record_encode(const LogRecord& record, LogBytes* out) {
  switch (record.kind) {
    // A marker writes its own leading bytes instead of a kind byte.
    case LOG_MARKER: encode_marker(record, out); return;
    case LOG_VERSION:
      out->byte(LOG_VERSION);
      out->u16(record.major);
      out->u16(record.minor);
      out->u16(record.build);
      out->u32(record.patch);
      return;
    case LOG_HOP:
      out->byte(LOG_HOP);
      encode_hop(record, out);
      return;
    case LOG_POLL:
      out->byte(LOG_POLL);
      for (const PollItem& item : record.items) encode_poll_item(item, out);
      // The poll list is closed by POLL_END, which LogRecord::items does not hold.
      out->byte(POLL_END);
      return;
    default:
      out->byte(record.kind);
      encode_job_record(record, out);
      return;
  }
}

}  // namespace quorl
