#include "client/output_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "client/client_state.h"
#include "client/job_phases.h"
#include "client/job_status.h"
#include "display/machine_text.h"
#include "log/log_record.h"
#include "protocol/statuses.h"
#include "schedule/job_scheduler.h"
#include "script/job_block.h"
#include "text/encoding.h"
#include "text/format.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr const char* PROGRESS = "Output transfer {0}K";
constexpr const char* NO_MEMORY = "Insufficient memory to request the output archive";
constexpr const char* CORRUPT = "Add output response from {0} corrupt";
constexpr uint32_t NO_MEMORY_ERROR = 12;
constexpr uint8_t ZERO_STATUS[4] = {};
constexpr uint8_t TRANSFER_PLACEHOLDER[4] = {1, 0, 0, 0};

bool busy(const Connection* connection) { return (connection->flags & CONN_BUSY) != 0; }
bool wide(const Connection* connection) { return (connection->flags & CONN_WIDE) != 0; }

std::span<SegmentedPath* const> output_list(const ConnectionJob* job, bool failed) {
  const FileList& list = failed ? job_details(job->job).failed_outputs : job->job->outputs;
  return {list.sorted(), list.sorted_count};
}

// The work of the connection waits behind a poll timer: cut it short.
void wake_if_waiting(Connection* connection) {
  if ((connection->flags & CONN_POLL_WAIT) != 0) wake_connection(connection);
}

void finish_reader(OutputTransfer* t) {
  if (t->reader_started) {
    t->reader_started = false;
    paxgz_reader_finish(&t->reader);
  }
  if (t->extractor_open) {
    t->extractor_open = false;
    extractor_close(&t->extractor);
  }
}

// A zero byte in an entry's name is shown as U+FFFD: a text with one inside would end early
// wherever it is kept as a C string, the connection log's records among them.
constexpr std::string_view ZERO_BYTE_SHOWN = "\xEF\xBF\xBD";

std::string without_zero_bytes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      out.append(ZERO_BYTE_SHOWN);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a stored component, read as the system would, holds a zero byte.
bool holds_zero_byte(const PaxgzHeader& header, std::string_view part) {
  if (!header.utf16) return part.find('\0') != std::string_view::npos;
  for (size_t at = 0; at + 1 < part.size(); at += 2) {
    if (part[at] == '\0' && part[at + 1] == '\0') return true;
  }
  return false;
}

// A UTF-8 rendering of the entry's stored path, for messages and the log.
std::string entry_text(const PaxgzHeader& header) {
  std::string out;
  if (header.absolute) out.push_back('/');
  for (size_t i = 0; i < header.components.size(); ++i) {
    if (i > 0) out.push_back('/');
    const std::string_view part = header.component(header.components[i]);
    if (!header.utf16) {
      out.append(part);
      continue;
    }
    out.append(utf16le_to_utf8(part, BadUtf16::PAIR_BLINDLY));
  }
  return without_zero_bytes(out);
}

// A path below the root as the extractor makes it: split at "/", empty and "." parts dropped.
std::string normalised(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

// What a machine may create: the outputs asked for and the directories on the way to them
// (the root among them); a hard link only to an output asked for. Anything else would let it
// write over the user's files.
EntryRefusal check_asked_for(OutputTransfer* t, const PaxgzHeader& header) {
  for (const PaxgzComponent& c : header.components) {
    if (holds_zero_byte(header, header.component(c))) return EntryRefusal::ZERO_BYTE;
  }
  const std::string relative = normalised(t->entry);
  if (t->declared.count(relative) == 0) {
    const bool on_the_way = relative.empty() || t->leading.count(relative) != 0;
    return header.type == PaxgzType::DIRECTORY && on_the_way ? EntryRefusal::NONE
                                                             : EntryRefusal::NOT_ASKED_FOR;
  }
  if (header.type != PaxgzType::HARD_LINK) return EntryRefusal::NONE;
  t->link_target = without_zero_bytes(header.link_name);
  const bool zero = header.link_name.find('\0') != std::string::npos;
  if (zero || t->declared.count(normalised(header.link_name)) == 0) {
    return EntryRefusal::LINK_NOT_ASKED_FOR;
  }
  return EntryRefusal::NONE;
}

std::string destination_text(const OutputTransfer* t) {
  const bool slash = !t->root.empty() && t->root.back() == '/';
  return t->root + (slash ? "" : "/") + t->entry;
}

// The scheduler learns that `relative` (below the job's root) now exists, when it is one of
// the outputs fetched: jobs that wait for it may start.
void announce_output(OutputTransfer* t, const std::string& relative) {
  if (t->declared.count(relative) == 0) return;
  SegmentedPath path;
  path_init(&path);
  if (split_path(&path, relative.data(), static_cast<uint32_t>(relative.size()), "/")) {
    JobScheduler* scheduler = &t->job->connection->client->scheduler;
    const char* key = scheduler_file_key(scheduler, t->job->job, &path);
    if (key != nullptr) (void)scheduler_release_output(scheduler, key);  // always true
  }
  path_release(&path);
}

void on_extracted(void* owner, const std::string& destination) {
  auto* t = static_cast<OutputTransfer*>(owner);
  const size_t skip = t->root.size() + (t->root.empty() || t->root.back() != '/' ? 1 : 0);
  if (destination.size() > skip) announce_output(t, destination.substr(skip));
}

// The output archive cannot be extracted: marker 249, the messages, and the job ends failed.
Flow archive_failed(OutputTransfer* t) {
  ConnectionJob* job = t->job;
  Connection* connection = job->connection;
  if (job->list != PHASE_OUTPUT_ACTIVE) return Flow::PENDING;  // already failed
  LogRecord marker;
  marker.kind = LOG_MARKER;
  marker.marker_code = MARKER_OUTPUT_ARCHIVE_FAILED;
  marker.job_id = job->job_id;
  marker.time = log_time_now();
  const int error = paxgz_reader_error_number(&t->reader);
  marker.error_code = static_cast<uint32_t>(error);
  const char* reason = paxgz_reader_error_text(&t->reader, 0);
  marker.error_text = reason != nullptr ? reason : "";
  for (int level = 1;; ++level) {
    const char* detail = paxgz_reader_error_text(&t->reader, level);
    if (detail == nullptr || *detail == '\0') break;
    marker.details.emplace_back(detail);
  }
  marker.path = without_zero_bytes(t->extractor.failed_path);
  const int code = t->reader.core.failure.code;
  finish_reader(t);
  mark_job_failed(job);
  if (!connection_log_write_job_marker(&connection->log, marker)) return log_failure(connection);
  post("Failed to extract the output archive for job {0}, {1}",
       {text_arg(job->job->name), text_arg(marker.error_text.c_str())});
  const char* name = job->job->name;
  // Outputs come from the machine: the entry's name is its text, shown harmlessly.
  const std::string entry = printable_machine_text(t->entry);
  if (code == READER_FILE_CREATE_FAILED) {
    switch (t->refusal) {
      case EntryRefusal::NOT_ASKED_FOR:
        post(
            "The output archive of job {0} holds the entry {1}, which is not one of the outputs "
            "asked for",
            {text_arg(name), text_arg(entry.c_str())});
        break;
      case EntryRefusal::LINK_NOT_ASKED_FOR:
        post(
            "The output archive of job {0} holds the entry {1}, a hard link to {2}, which is "
            "not one of the outputs asked for",
            {text_arg(name), text_arg(entry.c_str()),
             text_arg(printable_machine_text(t->link_target).c_str())});
        break;
      case EntryRefusal::ZERO_BYTE:
        post("The output archive of job {0} holds the entry {1}, whose name holds a zero byte",
             {text_arg(name), text_arg(entry.c_str())});
        break;
      case EntryRefusal::NONE:
      case EntryRefusal::CANNOT_CREATE:
        // One that would land outside the job's root, or through a link, is refused.
        post("The output archive of job {0} holds the entry {1}, which cannot be created: {2}",
             {text_arg(name), text_arg(entry.c_str()), text_arg(std::strerror(error))});
        break;
    }
  } else if (code == READER_DECOMPRESSION_FAILED && error == EFBIG) {
    post("The output archive of job {0} expands to more than {1} times its size and 1 GiB",
         {text_arg(name), uint64_arg(OUTPUT_EXPANSION_RATIO)});
  }
  return end_job_now(job);
}

Flow continue_reader(OutputTransfer* t) {
  const Flow flow = paxgz_reader_continue(&t->reader);
  if (flow != Flow::FAILED) return flow;
  return archive_failed(t);
}

Flow send_transfer_request(OutputTransfer* t) {
  Connection* connection = t->job->connection;
  uint8_t* payload = request_payload(connection);
  payload[0] = OP_OUTPUT_TRANSFER;
  payload[1] = t->job->job_id;
  if (!log_request(connection, {payload, 2}, TRANSFER_PLACEHOLDER)) return log_failure(connection);
  t->request_outstanding = true;
  // A machine answers a chunk at once; one that only keeps the request alive would hold the
  // job for ever.
  return send_bounded_request(connection, t->job, 2, on_output_transfer_response);
}

// Gives the waiting reader what has been received, or asks the machine for the next chunk.
Flow feed_reader(OutputTransfer* t) {
  const size_t held = t->overflow.size() - t->overflow_start;
  if (held > 0) {
    const auto count = static_cast<uint32_t>(std::min<size_t>(held, t->waiting_length));
    std::memcpy(t->waiting_buffer, t->overflow.data() + t->overflow_start, count);
    t->overflow_start += count;
    if (t->overflow_start == t->overflow.size()) {
      t->overflow.clear();
      t->overflow_start = 0;
    }
    t->waiting = false;
    const bool ended = t->last_chunk && t->overflow.empty();
    paxgz_reader_input_added(&t->reader.core, count, ended ? DataEnd::ENDED : DataEnd::MORE);
    return continue_reader(t);
  }
  if (t->last_chunk) {
    t->waiting = false;
    paxgz_reader_input_added(&t->reader.core, 0, DataEnd::ENDED);
    return continue_reader(t);
  }
  Connection* connection = t->job->connection;
  if (busy(connection)) {
    wake_if_waiting(connection);
    return Flow::PENDING;
  }
  // Jobs released by outputs of this archive are placed before the next chunk is asked for;
  // the dispatcher comes back to this transfer once they are under way.
  if (connection->client->scheduler.ready_head != nullptr) return dispatch_connection(connection);
  return send_transfer_request(t);
}

bool reader_create_entry(PaxgzReader* reader, const PaxgzHeader& header, int* fd, int* error) {
  auto* t = static_cast<OutputTransfer*>(reader->owner);
  t->entry = entry_text(header);
  *fd = -1;
  t->refusal = EntryRefusal::CANNOT_CREATE;
  if (header.absolute) {
    // An absolute name is refused, not quietly moved below the root.
    *error = EPERM;
    t->extractor.failed_path = t->entry;
    return false;
  }
  t->refusal = check_asked_for(t, header);
  if (t->refusal != EntryRefusal::NONE) {
    // Refused before anything of it is made; the outputs already in place stay.
    *error = t->refusal == EntryRefusal::ZERO_BYTE ? EINVAL : EPERM;
    t->extractor.failed_path = destination_text(t);
    return false;
  }
  t->refusal = EntryRefusal::CANNOT_CREATE;
  if (!extractor_create_entry(&t->extractor, header, fd, error)) return false;
  t->refusal = EntryRefusal::NONE;
  if (header.type == PaxgzType::DIRECTORY && t->declared.count(t->entry) != 0) {
    t->directories.push_back(t->entry);  // complete once the archive has ended
  }
  return true;
}

Flow on_reader_input(PaxgzReader* reader) {
  auto* t = static_cast<OutputTransfer*>(reader->owner);
  // The archive stream has no descriptor: its read completed at once claiming the whole
  // span. Take the claim back and supply what has really arrived.
  paxgz_reader_input_withdrawn(&reader->core, t->archive.done);
  t->waiting_buffer = t->archive.buffer;
  t->waiting_length = t->archive.done;
  t->waiting = true;
  return feed_reader(t);
}

Flow on_reader_written(PaxgzReader* reader) {
  auto* t = static_cast<OutputTransfer*>(reader->owner);
  t->bytes_written += reader->file_stream.done;
  show_transfer_progress(t->job, PROGRESS, t->bytes_written);
  return continue_reader(t);
}

Flow on_reader_failure(PaxgzReader* reader) {
  return archive_failed(static_cast<OutputTransfer*>(reader->owner));
}

Flow on_reader_end(PaxgzReader* reader) {
  auto* t = static_cast<OutputTransfer*>(reader->owner);
  int error = 0;
  if (!extractor_finish(&t->extractor, &error)) {
    // The last file could not take its name: the archive fails like any refused entry.
    t->refusal = EntryRefusal::CANNOT_CREATE;
    t->entry = t->extractor.failed_path;
    paxgz_reader_fail(&reader->core, READER_FILE_CREATE_FAILED, error);
    return archive_failed(t);
  }
  for (const std::string& directory : t->directories) announce_output(t, directory);
  finish_reader(t);
  show_job_status(t->job, "Idle", CommandClock::KEEP);
  return end_job_now(t->job);
}

Flow start_extraction(OutputTransfer* t) {
  ConnectionJob* job = t->job;
  t->root.clear();
  for (const PathSegment* s = job->job->root->first; s != nullptr; s = s->next) {
    t->root.push_back('/');
    t->root.append(s->data, s->length);
  }
  if (t->root.empty()) t->root = "/";
  for (SegmentedPath* path : output_list(job, t->failed_list)) {
    const std::string name = output_name(*path);
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
      t->leading.insert(name.substr(0, slash));
    t->declared.insert(name);
  }
  int error = 0;
  if (!extractor_open(&t->extractor, t->root.c_str(), on_extracted, t, &error)) {
    client_set_message(job->connection->client, "Cannot open the directory of the job's outputs");
    return fail_job(job, static_cast<uint32_t>(error));
  }
  t->extractor_open = true;
  t->archive = Stream();
  t->archive.flags = STREAM_NO_FD;
  const PaxgzReaderSetup setup{job->connection->socket_stream.loop,
                               &t->reader,
                               reader_create_entry,
                               on_reader_input,
                               on_reader_written,
                               on_reader_failure,
                               on_reader_end,
                               nullptr,
                               &t->archive,
                               t->window,
                               t->input,
                               t,
                               OUTPUT_BUFFER_SIZE,
                               OUTPUT_BUFFER_SIZE};
  t->reader_started = true;
  const Flow flow = paxgz_reader_start(setup);
  if (flow == Flow::FAILED) return archive_failed(t);
  // Nothing has been decompressed yet: the first read only completes on the loop.
  paxgz_reader_limit_expansion(&t->reader.core, OUTPUT_EXPANSION_RATIO, OUTPUT_EXPANSION_ALLOWANCE);
  return flow;
}

Flow name_batch(OutputTransfer* t) {
  ConnectionJob* job = t->job;
  Connection* connection = job->connection;
  const std::span<SegmentedPath* const> list = output_list(job, t->failed_list);
  std::vector<uint8_t> payload = {OP_ADD_OUTPUT, job->job_id};
  if (name_outputs(list, text_encoding(wide(connection)), &t->naming, &payload) == 0) {
    client_set_message(connection->client, "An output path is too long to be requested");
    return fail_job(job, ENAMETOOLONG);
  }
  const auto length = static_cast<uint32_t>(payload.size());
  std::memcpy(request_payload(connection), payload.data(), length);
  // The log ends the list with an empty name, or with the keep mark for failed outputs.
  if (t->failed_list) {
    payload.push_back(255);
    if (wide(connection)) payload.push_back(254);
  } else {
    payload.insert(payload.end(), wide(connection) ? 2 : 1, 0);
  }
  if (!log_request(connection, payload, ZERO_STATUS)) return log_failure(connection);
  return send_request(connection, job, length, on_add_output_response);
}

// A machine that answers every request with an empty chunk would be asked for ever.
Flow give_up_empty(OutputTransfer* t) {
  ConnectionJob* job = t->job;
  finish_reader(t);
  client_take_message(
      job->connection->client,
      format_owned("The output archive from {0} brought no data in {1} chunks in a row",
                   {text_arg(connection_url(job->connection)), uint32_arg(EMPTY_CHUNK_LIMIT)}));
  return fail_job(job, EPROTO);
}

Flow send_reset(OutputTransfer* t) {
  Connection* connection = t->job->connection;
  uint8_t* payload = request_payload(connection);
  payload[0] = OP_RESET_OUTPUT;
  payload[1] = t->job->job_id;
  if (!log_request(connection, {payload, 2}, ZERO_STATUS)) return log_failure(connection);
  return send_request(connection, t->job, 2, on_reset_output_response);
}

}  // namespace

Flow send_output_request(ConnectionJob* job) {
  Connection* connection = job->connection;
  const bool failed = (job->flags & CJOB_FAILED) != 0;
  if (output_list(job, failed).empty()) {
    show_transfer_progress(job, PROGRESS, 0);
    return end_job_now(job);
  }
  // The outputs are fetched when the connection has room for one more transfer; until then
  // the job keeps its place.
  if (transfers_taken(connection, PHASE_OUTPUT_ACTIVE)) return wait_for_transfer(connection);
  show_transfer_progress(job, PROGRESS, 0);
  move_job(job, PHASE_OUTPUT_ACTIVE);
  auto* t = new (std::nothrow) OutputTransfer;
  if (t == nullptr) {
    client_set_message(connection->client, NO_MEMORY);
    return fail_job(job, NO_MEMORY_ERROR);
  }
  job->output_transfer = t;
  t->job = job;
  t->failed_list = failed;
  t->adding = true;
  return name_batch(t);
}

Flow continue_output(ConnectionJob* job) {
  OutputTransfer* t = job->output_transfer;
  if (t == nullptr) return Flow::PENDING;
  if (t->adding) return name_batch(t);
  show_transfer_progress(job, PROGRESS, t->bytes_written);
  if (t->waiting && !t->request_outstanding) return feed_reader(t);
  return Flow::PENDING;
}

Flow on_add_output_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  OutputTransfer* t = job->output_transfer;
  JobAnswer answer;
  Flow flow = Flow::PENDING;
  if (!read_job_answer(connection, OP_ADD_OUTPUT, CORRUPT, &answer, &flow)) return flow;
  const StatusResponse& response = answer.response;
  const uint32_t status = response.status;
  const bool with_text = status_has_error_text(OP_ADD_OUTPUT, status);
  if (!log_job_answer(connection, with_text ? answer.payload : answer.payload.first(4), with_text,
                      &flow) ||
      !job_answer_valid(job, answer, false, &flow)) {
    return flow;
  }
  if (static_cast<AddOutputStatus>(status) == AddOutputStatus::MISSING && t->failed_list) {
    // The machine names the output at which it stopped; naming goes on after it.
    const size_t unit = wide(connection) ? 2 : 1;
    const std::span<const uint8_t> text = response.rest;
    size_t length = 0;
    while (length + unit <= text.size() &&
           !(text[length] == 0 && (unit == 1 || text[length + 1] == 0))) {
      length += unit;
    }
    const std::string name(reinterpret_cast<const char*>(text.data()), length);
    const std::span<SegmentedPath* const> list = output_list(job, true);
    uint32_t after = 1;
    for (uint32_t i = t->naming.index; i > 0; --i) {
      if (log_text(output_name(*list[i - 1]), text_encoding(wide(connection))) == name) {
        after = i;
        break;
      }
    }
    t->naming.index = after;
  }
  if (status != 0) mark_job_failed(job);
  // A missing or refused output leaves the job failed but naming goes on; anything else ends it.
  const auto added = static_cast<AddOutputStatus>(status);
  if (added != AddOutputStatus::ADDED && added != AddOutputStatus::MISSING &&
      added != AddOutputStatus::REFUSED) {
    return end_job_now(job);
  }
  const bool failed = (job->flags & CJOB_FAILED) != 0;
  if (!t->failed_list && failed) {
    t->adding = false;
    return send_reset(t);
  }
  if (t->naming.index < output_list(job, t->failed_list).size())
    return dispatch_connection(connection);
  t->adding = false;
  return start_extraction(t);
}

Flow on_reset_output_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  OutputTransfer* t = job->output_transfer;
  const std::span<const uint8_t> payload = response_payload(connection);
  StatusResponse response;
  if (parse_status_response(OP_RESET_OUTPUT, payload, &response) != ResponseCheck::VALID) {
    return protocol_error(connection, CORRUPT);
  }
  if (!log_bytes(connection, payload) || !log_commit(connection)) return log_failure(connection);
  if (static_cast<ResetOutputStatus>(response.status) != ResetOutputStatus::RESET) {
    mark_job_failed(job);
    return end_job_now(job);
  }
  t->failed_list = true;
  t->naming = OutputNaming{};
  if (output_list(job, true).empty()) return end_job_now(job);
  t->adding = true;
  return name_batch(t);
}

Flow on_output_transfer_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  OutputTransfer* t = job->output_transfer;
  JobAnswer answer;
  Flow flow = Flow::PENDING;
  if (!read_job_answer(connection, OP_OUTPUT_TRANSFER, CORRUPT, &answer, &flow)) return flow;
  const StatusResponse& response = answer.response;
  const auto status = static_cast<OutputTransferStatus>(response.status);
  t->request_outstanding = false;
  if (status == OutputTransferStatus::CHUNK || status == OutputTransferStatus::LAST_CHUNK) {
    if (!log_job_answer(connection, answer.payload.first(4), false, &flow)) return flow;
    const bool empty = response.rest.empty() && status == OutputTransferStatus::CHUNK;
    t->empty_chunks = empty ? t->empty_chunks + 1 : 0;
    if (t->empty_chunks >= EMPTY_CHUNK_LIMIT) return give_up_empty(t);
    t->overflow.insert(t->overflow.end(), response.rest.begin(), response.rest.end());
    t->last_chunk = status == OutputTransferStatus::LAST_CHUNK;
    if (!t->waiting) return dispatch_connection(connection);
    flow = feed_reader(t);
    // While the reader writes files the connection serves its other jobs.
    if (flow == Flow::PENDING && !busy(connection) && job->list == PHASE_OUTPUT_ACTIVE) {
      return dispatch_connection(connection);
    }
    return flow;
  }
  // A refusal's text is logged only when the answer holds it whole.
  const bool with_text = answer.check == ResponseCheck::VALID &&
                         status_has_error_text(OP_OUTPUT_TRANSFER, response.status);
  if (!log_job_answer(connection, with_text ? answer.payload : answer.payload.first(4), with_text,
                      &flow) ||
      !job_answer_valid(job, answer, true, &flow)) {
    return flow;
  }
  mark_job_failed(job);
  finish_reader(t);
  return end_job_now(job);
}

bool output_chunk_wanted(const ConnectionJob* job) {
  const OutputTransfer* t = job->output_transfer;
  return t != nullptr && t->waiting && !t->request_outstanding;
}

bool output_being_written(const ConnectionJob* job) {
  const OutputTransfer* t = job->output_transfer;
  return t != nullptr && t->reader_started && !t->adding && !t->waiting &&
         !t->request_outstanding && !t->last_chunk;
}

void release_output_transfer(ConnectionJob* job) {
  OutputTransfer* t = job->output_transfer;
  if (t == nullptr) return;
  finish_reader(t);
  delete t;
  job->output_transfer = nullptr;
}

}  // namespace quorl
