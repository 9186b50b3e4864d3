#include "log/connection_log_reader.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>

#include "protocol/byte_reader.h"
#include "protocol/statuses.h"
#include "text/encoding.h"

namespace quorl {
namespace {

// Bytes asked of the stream at a time; a record longer than what is held grows the window.
constexpr size_t READ_SIZE = 65536;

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
  RecordParser(ConnectionLogReader* reader, LogRecord* record, ByteReader* in)
      : reader_(reader), in_(*in), r_(*record) {}

  bool known_job(uint8_t id) const { return reader_->started.test(id); }

  bool job_id() { return byte(&r_.job_id) && known_job(r_.job_id); }

  bool status() { return in_.u32(&r_.status) && r_.status <= status_limit(r_.kind); }

  bool status_tail() {
    if (!status()) return false;
    if (status_has_error_code(r_.kind, r_.status) && !in_.u32(&r_.error_code)) return false;
    return !status_has_error_text(r_.kind, r_.status) || byte_string(&r_.error_text);
  }

  bool start_job() {
    if (!byte(&r_.job_id) || !byte(&r_.concurrency_factor) || !status()) return false;
    if (status_has_error_code(r_.kind, r_.status) && !in_.u32(&r_.error_code)) return false;
    if (!time(&r_.time) || !byte_string(&r_.connection_name) || !in_.u32(&r_.path_id) ||
        !byte_string(&r_.job_name)) {
      return false;
    }
    if (r_.status == 0 || r_.status == 8) reader_->started.set(r_.job_id);
    return true;
  }

  bool environment() { return job_id() && text(&r_.name) && text(&r_.value) && status(); }

  bool end_job() {
    return job_id() && status() && time(&r_.time) && in_.u32(&r_.job_flags);
  }

  bool output_list() {
    for (;;) {
      // The keep mark stands where the next name would begin.
      uint8_t first;
      if (!byte(&first)) return false;
      std::string name;
      if (wide()) {
        uint8_t second;
        if (!byte(&second)) return false;
        const uint8_t pair[2] = {first, second};
        uint16_t unit = load_le16(pair);
        if (unit == 0xFEFF) return r_.keep = true;
        if (unit == 0) return true;
        std::string rest;
        if (!text(&rest)) return false;
        name = std::string{static_cast<char>(first), static_cast<char>(second)} + rest;
      } else {
        if (first == 0xFF) return r_.keep = true;
        if (first == 0) return true;
        std::string rest;
        if (!byte_string(&rest)) return false;
        name = static_cast<char>(first) + rest;
      }
      r_.outputs.push_back(std::move(name));
    }
  }

  bool execute_arguments() {
    if (!byte(&r_.argument_mode)) return false;
    if (r_.argument_mode == 0) {
      uint8_t pad;
      return !wide() || byte(&pad);
    }
    uint8_t count;
    if (r_.argument_mode != 1 || !byte(&count) || count == 0) return false;
    r_.argument_flags.resize(count);
    for (uint8_t& flags : r_.argument_flags) {
      if (!byte(&flags)) return false;
    }
    return true;
  }

  bool execute() {
    if (!job_id() || !execute_arguments() || !text(&r_.directory) ||
        !text(&r_.executable)) {
      return false;
    }
    for (;;) {
      std::string parameter;
      if (!text(&parameter)) return false;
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
      if (!in_.u32(&length) || length > LOG_MAX_ADDRESS || !bytes(&r_.address, length)) {
        return false;
      }
      return r_.status == HOP_DIRECT ||
             (in_.u32(&r_.command_line_length) && byte_string(&r_.command_line));
    }
    if (r_.status == HOP_NOT_PREPARED &&
        (!in_.u32(&r_.error_code) || !byte_string(&r_.error_text))) {
      return false;
    }
    return time(&r_.time);
  }

  bool hop() { return byte_string(&r_.name) && hop_after_url(); }

  bool poll_item(PollItem* item) {
    if (item->item == POLL_IDLE) return true;
    if (item->item == POLL_LOAD_REPORT || item->item == POLL_LOAD_REPORT_2) {
      uint8_t load;
      if (!byte(&load)) return false;
      item->value = load;
      return true;
    }
    if (!byte(&item->job_id) || !known_job(item->job_id)) return false;
    if (item->item >= POLL_CHILD_REQUEST_ERROR && item->item <= POLL_STATUS_CHECK_FAILURE) {
      uint8_t length;
      return byte(&length) && in_.u64(&item->elapsed) && in_.u32(&item->value) &&
             bytes(&item->data, length);
    }
    if (!in_.u64(&item->elapsed)) return false;
    if (item->item <= POLL_STDERR_END) {
      uint16_t length;
      return in_.u16(&length) && bytes(&item->data, length);
    }
    return item->item >= POLL_STDOUT_THROTTLED || in_.u32(&item->value);
  }

  bool poll() {
    for (;;) {
      PollItem item;
      if (!byte(&item.item) || item.item > POLL_LOAD_REPORT_2) return false;
      if (item.item == POLL_END) return true;
      if (!poll_item(&item)) return false;
      r_.items.push_back(std::move(item));
    }
  }

  bool marker_job() {
    if (!byte(&r_.job_id)) return false;
    // A job without an ID is named instead; such a job never started on the connection, so
    // the marker is taken as it stands rather than matched against the started jobs.
    if (r_.job_id == NO_JOB_ID) return byte_string(&r_.job_name);
    return known_job(r_.job_id);
  }

  bool details() {
    for (;;) {
      std::string detail;
      if (!byte_string(&detail)) return false;
      if (detail.empty()) return true;
      r_.details.push_back(std::move(detail));
    }
  }

  bool marker() {
    uint8_t b1, b2;
    if (!byte(&b1) || !byte(&b2) || !byte(&r_.marker_code)) return false;
    uint8_t code = r_.marker_code;
    if (b1 != LOG_MARKER || b2 != LOG_MARKER || code < MARKER_OUTPUT_ARCHIVE_FAILED ||
        code == 253) {
      return false;
    }
    if (code >= MARKER_PROTOCOL_ERROR) {
      return time(&r_.time) && in_.u32(&r_.error_code) && byte_string(&r_.error_text);
    }
    if (!marker_job() || !time(&r_.time) || !in_.u32(&r_.error_code) ||
        !byte_string(&r_.error_text)) {
      return false;
    }
    if (code <= MARKER_INPUT_ARCHIVE_FAILED && !details()) return false;
    if (code == MARKER_INPUT_ARCHIVE_FAILED && !byte_string(&r_.message)) return false;
    return code == MARKER_JOB_FAILED || byte_string(&r_.path);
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
        return job_id() && byte_string(&r_.name) && status();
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
  bool byte(uint8_t* value) { return in_.u8(value); }
  bool time(LogTime* value) { return in_.u32(&value->seconds) && in_.u32(&value->nanoseconds); }
  bool bytes(std::string* out, uint32_t count) {
    std::string_view raw;
    if (!in_.bytes(count, &raw)) return false;
    out->assign(raw);
    return true;
  }
  // A text ended by one 0 byte.
  bool byte_string(std::string* out) { return text_of(TextEncoding::UTF8, out); }
  // A text of the log's width, kept as its raw units.
  bool text(std::string* out) { return text_of(text_encoding(reader_->wide), out); }
  bool text_of(TextEncoding encoding, std::string* out) {
    std::string_view raw;
    if (!in_.text(encoding, &raw)) return false;
    out->assign(raw);
    return true;
  }
  bool wide() const { return reader_->wide; }

  ConnectionLogReader* reader_;
  ByteReader& in_;
  LogRecord& r_;
};

LogReadResult failed(ConnectionLogReader* reader) {
  if (std::ferror(reader->stream) != 0) {
    reader->error = errno != 0 ? errno : EIO;
    return LogReadResult::READ_ERROR;
  }
  return LogReadResult::CORRUPT;
}

// Reads more of the stream behind the bytes not parsed yet. False when nothing more came.
bool read_more(ConnectionLogReader* reader) {
  if (reader->stream_done) return false;
  std::vector<uint8_t>& window = reader->window;
  window.erase(window.begin(), window.begin() + static_cast<ptrdiff_t>(reader->position));
  reader->position = 0;
  const size_t held = window.size();
  // A record longer than what is held doubles what is asked for.
  const size_t want = std::max(READ_SIZE, held);
  window.resize(held + want);
  const size_t got = std::fread(window.data() + held, 1, want, reader->stream);
  window.resize(held + got);
  // fread comes back short only at the end of the stream or on an error.
  if (got < want) reader->stream_done = true;
  return got > 0;
}

// The bytes read from the stream and not parsed yet.
std::span<const uint8_t> unparsed(const ConnectionLogReader* reader) {
  return std::span<const uint8_t>(reader->window).subspan(reader->position);
}

// Parses the next piece of the log with `parse` (true when it is whole and valid, reading from
// the ByteReader it is given). A piece that the bytes held end inside is parsed again with more
// of the stream; one that breaks a rule is corrupt.
template <typename Parse>
LogReadResult parse_next(ConnectionLogReader* reader, Parse parse) {
  for (;;) {
    ByteReader in(unparsed(reader));
    if (parse(&in)) {
      reader->position += unparsed(reader).size() - in.remaining();
      return LogReadResult::RECORD;
    }
    if (!in.ran_out() || !read_more(reader)) return failed(reader);
  }
}

}  // namespace

void connection_log_reader_init(ConnectionLogReader* reader, FILE* stream, TextEncoding encoding) {
  *reader = ConnectionLogReader{};
  reader->stream = stream;
  reader->wide = encoding == TextEncoding::UTF16LE;
}

LogReadResult connection_log_read_header(ConnectionLogReader* reader,
                                         ConnectionLogHeader* header) {
  return parse_next(reader, [header](ByteReader* in) {
    std::string_view name;
    if (!in->text(TextEncoding::UTF8, &name) || !in->u32(&header->path_id)) return false;
    header->connection_name.assign(name);
    return true;
  });
}

LogReadResult connection_log_read_record(ConnectionLogReader* reader, LogRecord* record) {
  *record = LogRecord{};
  if (unparsed(reader).empty() && !read_more(reader)) {
    return std::ferror(reader->stream) != 0 ? failed(reader) : LogReadResult::END;
  }
  const uint8_t kind = unparsed(reader)[0];
  if (kind != LOG_MARKER && !is_record_kind(kind)) return LogReadResult::CORRUPT;
  return parse_next(reader, [reader, record, kind](ByteReader* in) {
    // A record parsed again starts afresh: its lists would otherwise hold items twice.
    *record = LogRecord{};
    record->kind = kind;
    uint8_t skipped = 0;
    RecordParser parser(reader, record, in);
    return in->u8(&skipped) && parser.by_kind();
  });
}

}  // namespace quorl
