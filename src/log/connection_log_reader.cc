#include "log/connection_log_reader.h"

#include <cerrno>

#include "protocol/statuses.h"
#include "text/encoding.h"

namespace quorl {
namespace {

// Field reads fail when the stream ends (or errs) inside the field.
class FieldReader {
 public:
  FieldReader(FILE* stream, bool wide) : stream_(stream), wide_(wide) {}

  bool byte(uint8_t* value) {
    int c = std::getc(stream_);
    if (c == EOF) return false;
    *value = static_cast<uint8_t>(c);
    return true;
  }
  bool u16(uint16_t* value) { return number(value, 2); }
  bool u32(uint32_t* value) { return number(value, 4); }
  bool u64(uint64_t* value) { return number(value, 8); }
  bool time(LogTime* value) { return u32(&value->seconds) && u32(&value->nanoseconds); }
  bool bytes(std::string* out, uint32_t count) {
    out->resize(count);
    return count == 0 || std::fread(out->data(), 1, count, stream_) == count;
  }
  bool byte_string(std::string* out) {
    out->clear();
    for (;;) {
      uint8_t b;
      if (!byte(&b)) return false;
      if (b == 0) return true;
      out->push_back(static_cast<char>(b));
    }
  }
  // A text of the log's width, kept as its raw units.
  bool text(std::string* out) {
    if (!wide_) return byte_string(out);
    out->clear();
    for (;;) {
      uint16_t unit;
      if (!u16(&unit)) return false;
      if (unit == 0) return true;
      out->push_back(static_cast<char>(unit & 0xFF));
      out->push_back(static_cast<char>(unit >> 8));
    }
  }
  bool wide() const { return wide_; }

 private:
  template <typename T>
  bool number(T* value, int size) {
    uint8_t raw[8];
    if (std::fread(raw, 1, static_cast<size_t>(size), stream_) != static_cast<size_t>(size)) {
      return false;
    }
    *value = static_cast<T>(load_little_endian(raw, static_cast<size_t>(size)));
    return true;
  }

  FILE* stream_;
  bool wide_;
};

// Highest status a record of `kind` may carry; ANY_STATUS where the status is not interpreted.
uint32_t status_limit(uint8_t kind) {
  const ResponseRule* rule = response_rule(kind);
  return rule != nullptr ? rule->highest_logged_status : ANY_STATUS;
}

bool is_record_kind(uint8_t kind) {
  switch (kind) {
    case LOG_START_JOB: case LOG_PREFIX_ENVIRONMENT: case LOG_SUFFIX_ENVIRONMENT:
    case LOG_REPLACE_ENVIRONMENT: case LOG_END_JOB: case LOG_STEP_START:
    case LOG_SET_DEVELOPMENT_ENVIRONMENT: case LOG_ADD_OUTPUT: case LOG_RESET_OUTPUT:
    case LOG_OUTPUT_TRANSFER: case LOG_INPUT_TRANSFER: case LOG_EXECUTE: case LOG_VERSION:
    case LOG_HOP: case LOG_POLL:
      return true;
    default:
      return false;
  }
}

// One record's parse: every step answers false when the record is corrupt.
class RecordParser {
 public:
  RecordParser(ConnectionLogReader* reader, LogRecord* record)
      : reader_(reader), in_(reader->stream, reader->wide), r_(*record) {}

  bool known_job(uint8_t id) const { return reader_->started.test(id); }

  bool job_id() { return in_.byte(&r_.job_id) && known_job(r_.job_id); }

  bool status() { return in_.u32(&r_.status) && r_.status <= status_limit(r_.kind); }

  bool status_tail() {
    if (!status()) return false;
    if (status_has_error_code(r_.kind, r_.status) && !in_.u32(&r_.error_code)) return false;
    return !status_has_error_text(r_.kind, r_.status) || in_.byte_string(&r_.error_text);
  }

  bool start_job() {
    if (!in_.byte(&r_.job_id) || !in_.byte(&r_.concurrency_factor) || !status()) return false;
    if (status_has_error_code(r_.kind, r_.status) && !in_.u32(&r_.error_code)) return false;
    if (!in_.time(&r_.time) || !in_.byte_string(&r_.connection_name) || !in_.u32(&r_.path_id) ||
        !in_.byte_string(&r_.job_name)) {
      return false;
    }
    if (r_.status == 0 || r_.status == 8) reader_->started.set(r_.job_id);
    return true;
  }

  bool environment() { return job_id() && in_.text(&r_.name) && in_.text(&r_.value) && status(); }

  bool end_job() {
    return job_id() && status() && in_.time(&r_.time) && in_.u32(&r_.job_flags);
  }

  bool output_list() {
    for (;;) {
      // The keep mark stands where the next name would begin.
      uint8_t first;
      if (!in_.byte(&first)) return false;
      std::string name;
      if (in_.wide()) {
        uint8_t second;
        if (!in_.byte(&second)) return false;
        const uint8_t pair[2] = {first, second};
        uint16_t unit = load_le16(pair);
        if (unit == 0xFEFF) return r_.keep = true;
        if (unit == 0) return true;
        std::string rest;
        if (!in_.text(&rest)) return false;
        name = std::string{static_cast<char>(first), static_cast<char>(second)} + rest;
      } else {
        if (first == 0xFF) return r_.keep = true;
        if (first == 0) return true;
        std::string rest;
        if (!in_.byte_string(&rest)) return false;
        name = static_cast<char>(first) + rest;
      }
      r_.outputs.push_back(std::move(name));
    }
  }

  bool execute_arguments() {
    if (!in_.byte(&r_.argument_mode)) return false;
    if (r_.argument_mode == 0) {
      uint8_t pad;
      return !in_.wide() || in_.byte(&pad);
    }
    uint8_t count;
    if (r_.argument_mode != 1 || !in_.byte(&count) || count == 0) return false;
    r_.argument_flags.resize(count);
    for (uint8_t& flags : r_.argument_flags) {
      if (!in_.byte(&flags)) return false;
    }
    return true;
  }

  bool execute() {
    if (!job_id() || !execute_arguments() || !in_.text(&r_.directory) ||
        !in_.text(&r_.executable)) {
      return false;
    }
    for (;;) {
      std::string parameter;
      if (!in_.text(&parameter)) return false;
      if (parameter.empty()) break;
      r_.parameters.push_back(std::move(parameter));
    }
    return status_tail();
  }

  bool version() {
    return in_.u16(&r_.major) && in_.u16(&r_.minor) && in_.u16(&r_.build) && in_.u32(&r_.patch);
  }

  bool hop_after_url() {
    if (!in_.u32(&r_.status) || r_.status > HOP_SSH) return false;
    if (r_.status == HOP_DIRECT || r_.status == HOP_SSH) {
      uint32_t length;
      if (!in_.u32(&length) || length > LOG_MAX_ADDRESS || !in_.bytes(&r_.address, length)) {
        return false;
      }
      return r_.status == HOP_DIRECT ||
             (in_.u32(&r_.command_line_length) && in_.byte_string(&r_.command_line));
    }
    if (r_.status == HOP_NOT_PREPARED &&
        (!in_.u32(&r_.error_code) || !in_.byte_string(&r_.error_text))) {
      return false;
    }
    return in_.time(&r_.time);
  }

  bool hop() { return in_.byte_string(&r_.name) && hop_after_url(); }

  bool poll_item(PollItem* item) {
    if (item->item == POLL_IDLE) return true;
    if (item->item == POLL_LOAD_REPORT || item->item == POLL_LOAD_REPORT_2) {
      uint8_t load;
      if (!in_.byte(&load)) return false;
      item->value = load;
      return true;
    }
    if (!in_.byte(&item->job_id) || !known_job(item->job_id)) return false;
    if (item->item >= POLL_CHILD_REQUEST_ERROR && item->item <= POLL_STATUS_CHECK_FAILURE) {
      uint8_t length;
      return in_.byte(&length) && in_.u64(&item->elapsed) && in_.u32(&item->value) &&
             in_.bytes(&item->data, length);
    }
    if (!in_.u64(&item->elapsed)) return false;
    if (item->item <= POLL_STDERR_END) {
      uint16_t length;
      return in_.u16(&length) && in_.bytes(&item->data, length);
    }
    return item->item >= POLL_STDOUT_THROTTLED || in_.u32(&item->value);
  }

  bool poll() {
    for (;;) {
      PollItem item;
      if (!in_.byte(&item.item) || item.item > POLL_LOAD_REPORT_2) return false;
      if (item.item == POLL_END) return true;
      if (!poll_item(&item)) return false;
      r_.items.push_back(std::move(item));
    }
  }

  bool marker_job() {
    if (!in_.byte(&r_.job_id)) return false;
    // A job without an ID is named instead; such a job never started on the connection, so
    // the marker is taken as it stands rather than matched against the started jobs.
    if (r_.job_id == NO_JOB_ID) return in_.byte_string(&r_.job_name);
    return known_job(r_.job_id);
  }

  bool details() {
    for (;;) {
      std::string detail;
      if (!in_.byte_string(&detail)) return false;
      if (detail.empty()) return true;
      r_.details.push_back(std::move(detail));
    }
  }

  bool marker() {
    uint8_t b1, b2;
    if (!in_.byte(&b1) || !in_.byte(&b2) || !in_.byte(&r_.marker_code)) return false;
    uint8_t code = r_.marker_code;
    if (b1 != LOG_MARKER || b2 != LOG_MARKER || code < MARKER_OUTPUT_ARCHIVE_FAILED ||
        code == 253) {
      return false;
    }
    if (code >= MARKER_PROTOCOL_ERROR) {
      return in_.time(&r_.time) && in_.u32(&r_.error_code) && in_.byte_string(&r_.error_text);
    }
    if (!marker_job() || !in_.time(&r_.time) || !in_.u32(&r_.error_code) ||
        !in_.byte_string(&r_.error_text)) {
      return false;
    }
    if (code <= MARKER_INPUT_ARCHIVE_FAILED && !details()) return false;
    if (code == MARKER_INPUT_ARCHIVE_FAILED && !in_.byte_string(&r_.message)) return false;
    return code == MARKER_JOB_FAILED || in_.byte_string(&r_.path);
  }

  bool by_kind() {
    switch (r_.kind) {
      case LOG_MARKER: return marker();
      case LOG_START_JOB: return start_job();
      case LOG_PREFIX_ENVIRONMENT:
      case LOG_SUFFIX_ENVIRONMENT:
      case LOG_REPLACE_ENVIRONMENT: return environment();
      case LOG_END_JOB: return end_job();
      case LOG_SET_DEVELOPMENT_ENVIRONMENT:
        return job_id() && in_.byte_string(&r_.name) && status();
      case LOG_ADD_OUTPUT: return job_id() && output_list() && status_tail();
      case LOG_STEP_START:
      case LOG_RESET_OUTPUT:
      case LOG_OUTPUT_TRANSFER:
      case LOG_INPUT_TRANSFER: return job_id() && status_tail();
      case LOG_EXECUTE: return execute();
      case LOG_VERSION: return version();
      case LOG_HOP: return hop();
      case LOG_POLL: return poll();
      default: return false;
    }
  }

 private:
  ConnectionLogReader* reader_;
  FieldReader in_;
  LogRecord& r_;
};

LogReadResult failed(ConnectionLogReader* reader) {
  if (std::ferror(reader->stream) != 0) {
    reader->error = errno != 0 ? errno : EIO;
    return LogReadResult::READ_ERROR;
  }
  return LogReadResult::CORRUPT;
}

}  // namespace

void connection_log_reader_init(ConnectionLogReader* reader, FILE* stream, TextEncoding encoding) {
  *reader = ConnectionLogReader{};
  reader->stream = stream;
  reader->wide = encoding == TextEncoding::UTF16LE;
}

LogReadResult connection_log_read_header(ConnectionLogReader* reader,
                                         ConnectionLogHeader* header) {
  FieldReader in(reader->stream, reader->wide);
  if (!in.byte_string(&header->connection_name) || !in.u32(&header->path_id)) {
    return failed(reader);
  }
  return LogReadResult::RECORD;
}

LogReadResult connection_log_read_record(ConnectionLogReader* reader, LogRecord* record) {
  *record = LogRecord{};
  RecordParser parser(reader, record);
  int c = std::getc(reader->stream);
  if (c == EOF) return std::ferror(reader->stream) != 0 ? failed(reader) : LogReadResult::END;
  record->kind = static_cast<uint8_t>(c);
  if (record->kind != LOG_MARKER && !is_record_kind(record->kind)) return LogReadResult::CORRUPT;
  return parser.by_kind() ? LogReadResult::RECORD : failed(reader);
}

}  // namespace quorl
