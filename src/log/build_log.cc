/*
 * Writes the XML build log from a set of connection logs. generate_build_log writes the root start
 * tag with the build's start and running times. generate then gives each entry a share of the
 * open-file budget, and convert_entry reads that entry's log, opens its machine element, converts
 * its records and keeps its started jobs sorted by start key. write_jobs merges every entry's list
 * into one start-key order and writes each job with its copied log, followed by the jobs that
 * never ran. Each step short-circuits, so the first failure stops the output where it stands.
 */
#include "log/build_log.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "log/build_log_records.h"
#include "log/connection_log.h"
#include "log/connection_log_reader.h"
#include "log/job_log.h"
#include "log/xml_element.h"
#include "log/xml_text.h"
#include "text/message.h"

namespace quorl {
namespace {

// The least share of the open-file budget an entry gets, even when the plain share is lower.
constexpr uint32_t MIN_OPEN_FILES = 3;

// Lets a successful write through; on a failed one the result is whatever build_log_write_failed
// returns, and the write chains below report through this.
bool written(bool ok) { return ok || build_log_write_failed(); }

std::string build_host() {
  char name[128];
  if (gethostname(name, sizeof name) != 0) return "unknown name";
  // gethostname need not terminate a name it had to truncate, so the last byte is forced to end
  // the string.
  name[sizeof name - 1] = '\0';
  return name;
}

bool write_header(FILE* out, LogTime start_time) {
  // RunningTime is how long the build had run when the header is written, measured from
  // start_time.
  Seconds running = log_time_difference(log_time_now(), start_time);
  return written(std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", out) != EOF &&
                 xml_begin_start_tag(out, XmlElement::BUILD_LOG) &&
                 xml_attribute(out, "xmlns:qn", BUILD_LOG_NAMESPACE) &&
                 xml_attribute(out, "version", BUILD_LOG_VERSION) &&
                 xml_attribute_value(out, "StartTime", {format_local_time, &start_time}) &&
                 xml_attribute_escaped(out, "BuildHost", xml_carried_text(build_host())) &&
                 xml_attribute_value(out, "RunningTime", {format_seconds, &running}) &&
                 xml_end_start_tag(out, XmlContent::ELEMENTS));
}

// Ends the entry and returns false in every case; the corrupt flag is set and the message posted
// only when the set is not cut short.
bool corrupt(ConnectionLogSet* set, ConnectionLogEntry* entry) {
  entry->ended = true;
  if (set->cut_short) return false;
  set->corrupt = true;
  post("The connection log is corrupt");
  std::fflush(stderr);
  return false;
}

// Returns post_failure's result, so callers can hand it back as their own.
bool read_failed(int error) {
  int32_t number = error;
  return post_failure("Failed to open the connection log, error {0}", {int32_arg(number)});
}

// Converts one entry's log: its machine element, and its jobs into their JobLogs. Hands the
// entry's started jobs back in start order.
bool convert_entry(ConnectionLogSet* set, ConnectionLogEntry* entry, FILE* out,
                   std::vector<LoggedJob*>* order) {
  int error = 0;
  if (!temp_file_reopen_read(entry->log_file, &error)) return read_failed(error);
  ConnectionLogReader reader;
  connection_log_reader_init(&reader, entry->log_file->stream, text_encoding(entry->wide));
  ConnectionLogHeader header;
  switch (connection_log_read_header(&reader, &header)) {
    case LogReadResult::RECORD: break;
    case LogReadResult::READ_ERROR: return read_failed(reader.error);
    // END, CORRUPT or any other result in place of a header counts as a corrupt log.
    default: return corrupt(set, entry);
  }
  EntryConversion conversion;
  conversion.set = set;
  conversion.entry = entry;
  conversion.out = out;
  conversion.connection_name = header.connection_name;
  conversion.path_id = header.path_id;
  if (!written(xml_begin_start_tag(out, XmlElement::MACHINE) &&
               xml_attribute_escaped(out, "name", xml_carried_text(header.connection_name)) &&
               xml_attribute_value(out, "PathID", uint32_arg(header.path_id)) &&
               xml_end_start_tag(out, XmlContent::ELEMENTS))) {
    return false;
  }
  // The machine start tag is out by now, and this flag records that the element is open.
  entry->machine_open = true;
  LogRecord record;
  for (;;) {
    LogReadResult result = connection_log_read_record(&reader, &record);
    if (result == LogReadResult::END) break;
    if (result == LogReadResult::CORRUPT) return corrupt(set, entry);
    if (result == LogReadResult::READ_ERROR) return read_failed(reader.error);
    // The first record that fails to convert stops the entry with that failure.
    if (!convert_record(&conversion, record)) return false;
  }
  if (!finish_entry(&conversion)) return false;
  // Reached only when the whole entry succeeded; each earlier return leaves the file open.
  temp_file_close(entry->log_file);
  // Jobs with equal start keys keep the order in which they started.
  std::stable_sort(conversion.started.begin(), conversion.started.end(),
                   [](const LoggedJob* a, const LoggedJob* b) { return a->start_key < b->start_key; });
  *order = std::move(conversion.started);
  return true;
}

// Only these five factor values have names; any other is written as "unknown".
const char* concurrency_text(uint8_t factor) {
  switch (factor) {
    case 0: return "minimum";
    case 1: return "maximum";
    case 10: return "high";
    case 25: return "medium";
    case 128: return "low";
    default: return "unknown";
  }
}

bool optional_attribute(FILE* out, const char* name, const std::optional<std::string>& text) {
  return !text || xml_attribute_escaped(out, name, xml_carried_text(*text));
}

bool job_start_tag(FILE* out, const LoggedJob* job) {
  // A nonzero end_status wins over the JOB_FAILED flag, so a job with both is an error.
  const char* status = job->end_status != 0           ? "error"
                       : (job->flags & JOB_FAILED) != 0 ? "failed"
                                                        : "succeeded";
  if (!xml_begin_start_tag(out, XmlElement::JOB) ||
      !xml_attribute_escaped(out, "name", xml_carried_text(job->job_name)) ||
      !xml_attribute_escaped(out, "machine", xml_carried_text(job->machine_name)) ||
      !xml_attribute_value(out, "PathID", uint32_arg(job->path_id)) ||
      !xml_attribute(out, "status", status) ||
      !xml_attribute_value(out, "StartTime", {format_local_time, &job->start_time}) ||
      !xml_attribute_value(out, "RunningTime", {format_seconds, &job->running_time}) ||
      !xml_attribute(out, "concurrency", concurrency_text(job->concurrency_factor))) {
    return false;
  }
  // DelayTime is written only for a job whose deferred time is not the default, as start_time
  // minus deferred_time.
  if (job->deferred_time != LogTime{}) {
    Seconds delay = log_time_difference(job->start_time, job->deferred_time);
    if (!xml_attribute_value(out, "DelayTime", {format_seconds, &delay})) return false;
  }
  // End statuses 1 and 2 close the attributes with a fixed ErrorReason, so ErrorCode and the
  // optional attributes are skipped for them; any other status goes on to those.
  if (job->end_status == 1) {
    return xml_attribute(out, "ErrorReason", "Job ID passed to end job is invalid");
  }
  if (job->end_status == 2) return xml_attribute(out, "ErrorReason", "End job request was corrupt");
  // ErrorCode 0 is left out, and each optional attribute is written only when it holds a value.
  return (job->error_code == 0 ||
          xml_attribute_value(out, "ErrorCode", uint32_arg(job->error_code))) &&
         optional_attribute(out, "ErrorReason", job->error_reason) &&
         optional_attribute(out, "ErrorPath", job->error_path) &&
         optional_attribute(out, "DevelopmentEnvironment", job->development_environment);
}

bool write_job(FILE* out, LoggedJob* job) {
  if (!written(job_start_tag(out, job) && xml_end_start_tag(out, XmlContent::ELEMENTS)) ||
      !job_log_copy(job, out) ||
      !written(xml_closing_tag(out, XmlElement::JOB, XmlContent::ELEMENTS))) {
    return false;
  }
  // The job's files are no longer needed; big builds would otherwise keep them all on disk.
  for (TempFile* file : {job->job_log, job->out_scratch, job->err_scratch}) {
    // Null slots are skipped; the files go only after the closing tag, so a job whose writing
    // failed keeps them.
    if (file != nullptr) temp_file_remove(file);
  }
  return true;
}

// Writes every entry's started jobs, merged by start key; ties go to the earlier entry.
bool write_jobs(FILE* out, std::vector<std::vector<LoggedJob*>>* orders) {
  // next[i] indexes the first job of entry i not yet written.
  std::vector<size_t> next(orders->size(), 0);
  for (;;) {
    size_t chosen = orders->size();
    for (size_t i = 0; i < orders->size(); ++i) {
      if (next[i] == (*orders)[i].size()) continue;
      // Strict less-than keeps the earlier entry on equal keys. Example: entry 0 holds keys 1 and
      // 3, entry 1 holds 1 and 2; the order written is 0's 1, 1's 1, 1's 2, 0's 3.
      if (chosen == orders->size() ||
          (*orders)[i][next[i]]->start_key < (*orders)[chosen][next[chosen]]->start_key) {
        chosen = i;
      }
    }
    // Each pass scans all entries, so the merge takes about entries times jobs steps.
    if (chosen == orders->size()) return true;
    if (!write_job(out, (*orders)[chosen][next[chosen]++])) return false;
  }
}

// The jobs that never ran, after every job that did.
bool write_not_run(FILE* out, const ConnectionLogSet* set) {
  for (uint32_t i = 0; i < set->not_run_count; ++i) {
    const NotRunJob& job = set->not_run[i];
    if (!xml_begin_start_tag(out, XmlElement::NOT_RUN) ||
        !xml_attribute_escaped(out, "name", xml_carried_text(job.name)) ||
        (job.waits_for != nullptr &&
         !xml_attribute_escaped(out, "WaitsFor", xml_carried_text(job.waits_for))) ||
        (job.reason != nullptr && !xml_attribute_escaped(out, "reason", job.reason)) ||
        !xml_end_empty(out, XmlElement::NOT_RUN)) {
      return written(false);
    }
  }
  return true;
}

bool generate(ConnectionLogSet* set, FILE* out) {
  set->release_job = logged_job_release;
  // Budget 20 over 8 entries gives 2, raised to 3 by the floor; with no entries the share is 0 and
  // no division happens.
  const uint32_t share = set->entry_count == 0 ? 0 : set->open_file_budget / set->entry_count;
  std::vector<std::vector<LoggedJob*>> orders(set->entry_count);
  for (uint32_t i = 0; i < set->entry_count; ++i) {
    ConnectionLogEntry* entry = &set->entries[i];
    entry->open_file_limit = std::max(share, MIN_OPEN_FILES);
    // The first entry that fails stops the whole generation, and later entries are not read.
    if (!convert_entry(set, entry, out, &orders[i])) return false;
  }
  // The job elements follow the content of all machine elements, since the merge needs every
  // entry's start order.
  return write_jobs(out, &orders) && write_not_run(out, set);
}

}  // namespace

bool generate_build_log(ConnectionLogSet* set, LogTime start_time, FILE* stream) {
  if (set != nullptr) set->start_time = start_time;
  // A failure in the header or the entries skips the closing tag, leaving the root element open.
  return write_header(stream, start_time) && (set == nullptr || generate(set, stream)) &&
         written(xml_closing_tag(stream, XmlElement::BUILD_LOG, XmlContent::ELEMENTS));
}

}  // namespace quorl
