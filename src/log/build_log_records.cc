/*
 * Converts the decoded records of one connection log into XML. Hop elements and failed job starts
 * go straight into the build log's machine element through EntryConversion::out. Everything about
 * a started job goes into that job's own log stream, and a command's parameters and process output
 * go into the job's LoggedStreams and scratch streams. convert_record dispatches each record by
 * kind and finds jobs by ID through the entry's job table; most job records skip a job that has
 * not started. Two pieces of state span records: whether a hop start tag is still open, and for
 * each job whether a command element is open. finish_entry runs after the last record and closes
 * what the log left open.
 */
#include "log/build_log_records.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "log/xml_element.h"
#include "log/xml_text.h"
#include "text/message.h"

namespace quorl {
namespace {

// Texts by record status; index 0 (success) is unused. {0} is the job's machine name, {1}
// the record's text.
constexpr const char* START_JOB_TEXTS[] = {
    nullptr,
    "Cannot allocate a job for the connection",
    "Job ID already allocated for the connection",
    "Cannot allocate an environment block for the job",
    "Cannot get current time at job start",
    "Cannot create work area for the job",
    "Cannot open work area for the job",
    "Corrupt request allocating a job",
};
// Indexed by the step-start status, 1 to 5, through fail_with; status 0 never reaches the table.
constexpr const char* STEP_START_TEXTS[] = {
    nullptr,
    "Cannot start the step on {0}, the job is invalid",
    "Cannot set file times while starting a step on {0}",
    "Cannot start a step or flush the input on {0}, error {1}",
    "Cannot start the step on {0}, insufficient memory",
    "Cannot start the step on {0}, the request was corrupt",
};
// Indexed by statuses 1 to 6; development_environment_record stores the requested name before it
// consults this table, so a failed request still shows the name.
constexpr const char* DEVELOPMENT_ENVIRONMENT_TEXTS[] = {
    nullptr,
    "The set development environment request specified an invalid job",
    "The development environment is not known by the server",
    "The set development environment request was corrupt",
    "The set development environment request happened at the wrong time",
    "Insufficient memory to set the development environment",
    "Development environments are not supported by the server",
};
// Becomes the job's ErrorReason for add-output statuses 1 to 8.
constexpr const char* ADD_OUTPUT_TEXTS[] = {
    nullptr,
    "Job specified in the add output request was invalid",
    "An add output request was corrupt",
    "An add output request was made while the connection status was incorrect",
    "Insufficient memory on the machine to add output",
    "Output was added while output was being transferred",
    "An output file was missing",
    "An output path was unacceptable to the machine",
    "An error occurred adding output",
};
// The `error` attribute for statuses 1 to 7. Index 8 is null because status 8 takes its error
// attribute from the record's own text.
constexpr const char* ADD_OUTPUT_ERRORS[] = {
    nullptr, "invalid job", "invalid request format", "invalid status", "insufficient memory",
    "output in progress", "missing file", "invalid path", nullptr,
};
// ErrorReason texts for reset-output statuses 1 to 4.
constexpr const char* RESET_OUTPUT_TEXTS[] = {
    nullptr,
    "The job specified when resetting output was invalid",
    "A reset output request was corrupt",
    "A reset output request was made while the connection status was incorrect",
    "Output was reset while output was being transferred",
};
// The OutputResetError attribute, paired index by index with RESET_OUTPUT_TEXTS.
constexpr const char* RESET_OUTPUT_ERRORS[] = {
    nullptr, "invalid job", "invalid request format", "invalid status", "output in request",
};
// Indexes 0 and 1 are null because output_transfer_record returns before any failure for statuses
// up to 1.
constexpr const char* OUTPUT_TRANSFER_TEXTS[] = {
    nullptr,
    nullptr,
    "The job specified when transferring output was invalid",
    "A request to transfer output was corrupt",
    "An output transfer request was made while the connection status was incorrect",
    "An error occurred transferring output",
};
// Index 5 is null because status 5 writes the record's own text as the error.
constexpr const char* OUTPUT_TRANSFER_ERRORS[] = {
    nullptr, nullptr, "invalid job", "invalid request format", "invalid status", nullptr,
};
// Like STEP_START_TEXTS, with {1} carrying the record's error text for status 5.
constexpr const char* INPUT_TRANSFER_TEXTS[] = {
    nullptr,
    "Input transfer specified an invalid job to {0}",
    "Input transfer attempted to {0} after a step started",
    "Insufficient memory on {0} to complete the input transfer",
    "Cannot set file times while transferring input on {0}",
    "Cannot transfer input to {0}, error {1}",
};
// The command's ErrorMessage by status. Index 6 is null because status 6 writes the record's own
// message and code instead.
constexpr const char* EXECUTE_TEXTS[] = {
    nullptr,
    "Invalid job ID specified while attempting to execute a process",
    "Cannot execute a process before a step has started",
    "Corrupt request when attempting to execute a process",
    "Insufficient memory when attempting to execute a process",
    "Process already running when attempting to execute a process",
    nullptr,
    "Executable specified by an environment variable that is not set",
    "An attempt to execute a process was made while a process setup is in progress",
    "An attempt to execute a process was made while an output transfer is in progress",
};

// The job table's keys: the job ID in decimal, kept for the life of the program.
struct JobKeys {
  // Four bytes per ID: up to three digits plus a terminating zero, which the value-initialised
  // array supplies.
  char keys[256][4];
  // Writes the decimal digits without leading zeros. For example, 205 gives '2' (205/100), '0'
  // (205/10%10) and '5'; 42 gives "42"; 7 gives "7". The remaining bytes stay zero.
  constexpr JobKeys() : keys() {
    for (int id = 0; id < 256; ++id) {
      int length = 0;
      if (id >= 100) keys[id][length++] = static_cast<char>('0' + id / 100);
      if (id >= 10) keys[id][length++] = static_cast<char>('0' + id / 10 % 10);
      keys[id][length] = static_cast<char>('0' + id % 10);
    }
  }
};
// Built at compile time with static storage, so the pointers handed to the string map as keys stay
// valid for the whole run.
constexpr JobKeys JOB_KEYS;

// A failed fputs hands off to build_log_write_failed, and its result becomes the result.
bool put(FILE* stream, const char* text) {
  return std::fputs(text, stream) != EOF || build_log_write_failed();
}

// Wraps a chain of XML writes that signals failure only through false, so the failure is reported
// once for the whole chain.
bool written(bool ok) { return ok || build_log_write_failed(); }

// Yields the job most recently registered under the ID; earlier jobs of that ID can no longer be
// reached here.
LoggedJob* find_job(const EntryConversion* c, uint8_t id) {
  return static_cast<LoggedJob*>(string_map_find(&c->entry->job_table, JOB_KEYS.keys[id]));
}

// Points the table's entry for the job's ID at `job` (an earlier job of that ID stays in the
// entry's job array and keeps its content).
bool register_job(EntryConversion* c, LoggedJob* job) {
  StringMap* table = &c->entry->job_table;
  // An existing slot is repointed rather than inserted again, so the key stays unique and lookups
  // reach the newest job.
  if (StringMapSlot* slot = string_map_find_slot(table, JOB_KEYS.keys[job->job_id])) {
    slot->value = job;
    return true;
  }
  // An insertion failure is reported as lack of memory.
  return string_map_insert(table, JOB_KEYS.keys[job->job_id], job, nullptr) ||
         build_log_no_memory();
}

// Copies the job's identity from the record. Start times, status and the job log are left to
// start_job, which a deferred job reaches only later.
LoggedJob* new_job(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job = logged_job_create(c->entry);
  if (job == nullptr) return nullptr;
  job->job_id = r.job_id;
  job->concurrency_factor = r.concurrency_factor;
  job->machine_name = r.connection_name;
  job->job_name = r.job_name;
  job->path_id = r.path_id;
  return job;
}

// Gives `job` its start: the times, its JobLog and its place in the start order.
bool start_job(EntryConversion* c, LoggedJob* job, LogTime time) {
  // Overwrites the end status, error code and running time. This lets a deferred job, or one
  // started by a marker, begin from a clean state.
  job->start_time = time;
  // One nanosecond count, so starts compare as a single integer. For example, {10, 250000000}
  // gives 10250000000.
  job->start_key = uint64_t{time.seconds} * 1000000000u + time.nanoseconds;
  job->running_time = {0, 0};
  job->end_status = 0;
  job->error_code = 0;
  // The log is created before the flags are set. On failure the job therefore stays without
  // JOB_STARTED and out of `started`.
  if (!job_log_create(c->entry, job)) return false;
  job->flags |= JOB_UNFINISHED | JOB_STARTED;
  // `started` keeps the order in which starts were read, not the order of their times.
  c->started.push_back(job);
  return true;
}

// Takes the reason by value so that both string texts and owned texts can be moved into the job.
void fail(LoggedJob* job, uint32_t code, std::string reason) {
  job->flags |= JOB_FAILED;
  job->error_code = code;
  job->error_reason = std::move(reason);
}

// The table's text for `status`, with the job's machine name and the record's text.
bool fail_with(LoggedJob* job, const char* const* texts, const LogRecord& r, uint32_t code) {
  // format_owned returns heap text; it is copied into the job's reason through fail and then
  // freed. A null result is reported as lack of memory.
  char* text = format_owned(texts[r.status], {text_arg(job->machine_name.c_str()),
                                              text_arg(r.error_text.c_str())});
  if (text == nullptr) return build_log_no_memory();
  fail(job, code, text);
  std::free(text);
  return true;
}

// Ends a pending hop start tag as an empty element. It must run before any other element is
// written to the build log, or that element would land inside the tag.
bool end_hop_start_tag(EntryConversion* c) {
  if (!c->entry->hop_open) return true;
  c->entry->hop_open = false;
  return put(c->out, "/>\n");
}

// Flushes only when a command is open, so calling it with no command open is harmless.
bool close_command(LoggedJob* job) {
  return (job->flags & JOB_COMMAND_OPEN) == 0 || job_command_flush(job);
}

// The job a job record names, with its files available. Null, without a failure, for a job
// that was only deferred: records of a job that never started have nowhere to go.
bool job_with_files(EntryConversion* c, uint8_t id, LoggedJob** job) {
  *job = find_job(c, id);
  // A job that was registered but never started, such as a deferred one, yields null and true. The
  // caller then drops the record.
  if (*job == nullptr || ((*job)->flags & JOB_STARTED) == 0) {
    *job = nullptr;
    return true;
  }
  // Makes the job's files ready for writing, which may mean reopening them, before the caller
  // writes to them.
  return job_files_available(c->entry, *job);
}

// Writes a complete, empty job element into the machine element. No LoggedJob is created, so
// nothing else can refer to this start.
bool failed_start(EntryConversion* c, const LogRecord& r) {
  FILE* out = c->out;
  // Only statuses 4 to 6 carry a meaningful error code; the other failure statuses omit ErrorCode.
  const bool has_code = r.status >= 4 && r.status <= 6;
  return end_hop_start_tag(c) &&
         written(xml_begin_start_tag(out, XmlElement::JOB) &&
                 xml_attribute_escaped(out, "name", xml_carried_text(r.job_name)) &&
                 xml_attribute_escaped(out, "machine", xml_carried_text(r.connection_name)) &&
                 xml_attribute_value(out, "PathID", uint32_arg(r.path_id)) &&
                 xml_attribute(out, "status", "error") &&
                 xml_attribute_value(out, "StartTime", {format_local_time, &r.time}) &&
                 xml_attribute(out, "duration", "0.0") &&
                 xml_attribute(out, "ErrorReason", START_JOB_TEXTS[r.status]) &&
                 (!has_code || xml_attribute_value(out, "ErrorCode", uint32_arg(r.error_code))) &&
                 xml_end_empty(out, XmlElement::JOB));
}

// Status 0 starts a job and status 8 defers it; every other status is a failed start.
bool start_job_record(EntryConversion* c, const LogRecord& r) {
  if (r.status != 0 && r.status != 8) return failed_start(c, r);
  LoggedJob* job = find_job(c, r.job_id);
  // A deferred job is registered but not started. Records that need files ignore it until a later
  // start or marker starts it.
  if (r.status == 8) {
    job = new_job(c, r);
    if (job == nullptr || !register_job(c, job)) return false;
    // Kept so the delay between deferral and start can be reported later.
    job->deferred_time = r.time;
    return true;
  }
  // A start continues a deferred job; any other job of that ID has had its start, so the ID
  // was handed out again and this is a job of its own.
  if (job == nullptr || (job->flags & JOB_STARTED) != 0) {
    job = new_job(c, r);
    if (job == nullptr || !register_job(c, job)) return false;
  } else {
    // Continuing a deferred job keeps the deferred record's concurrency factor. For example,
    // deferral with 10 followed by a start with 25 still reports "high".
    job->machine_name = r.connection_name;
    job->job_name = r.job_name;
    job->path_id = r.path_id;
  }
  return start_job(c, job, r.time);
}

// Writes a prefix, suffix or replace environment element into the job log; any kind other than
// prefix or suffix gives the replace element.
bool environment_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job;
  if (!job_with_files(c, r.job_id, &job)) return false;
  if (job == nullptr) return true;
  // An element written while a command is open would land inside it.
  if (!close_command(job)) return false;
  XmlElement element = r.kind == LOG_PREFIX_ENVIRONMENT   ? XmlElement::PREFIX_ENVIRONMENT
                       : r.kind == LOG_SUFFIX_ENVIRONMENT ? XmlElement::SUFFIX_ENVIRONMENT
                                                          : XmlElement::REPLACE_ENVIRONMENT;
  FILE* log = job_log_stream(job);
  // Names and values are decoded in the connection's encoding, wide or narrow, before escaping.
  const TextEncoding encoding = text_encoding(c->entry->wide);
  return written(xml_begin_start_tag(log, element) && put(log, " name=\"") &&
                 xml_escape_checked_text(r.name, encoding, log) && put(log, "\" value=\"") &&
                 xml_escape_checked_text(r.value, encoding, log) && put(log, "\"") &&
                 xml_end_empty(log, element));
}

// Records the end status and running time, closes any open command and closes the job's files. The
// job is then no longer unfinished.
bool end_job_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job;
  if (!job_with_files(c, r.job_id, &job)) return false;
  if (job == nullptr) return true;
  job->end_status = r.status;
  // The end time minus the start time. For example, a start at T0 + 0.25 s and an end at T0 + 3.25
  // s give 3.0.
  job->running_time = log_time_difference(r.time, job->start_time);
  // The flag is only ever set here, never cleared, so an earlier failure survives a clean end.
  if ((r.job_flags & LOG_JOB_FAILED_FLAG) != 0) job->flags |= JOB_FAILED;
  if (!close_command(job)) return false;
  job_files_close(c->entry, job);
  job->flags &= ~JOB_UNFINISHED;
  return true;
}

// Needs no files, because a failed step only changes the job's fields. Any registered job
// qualifies, even a deferred one.
bool step_start_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job = find_job(c, r.job_id);
  if (r.status == 0 || job == nullptr) return true;
  // Passes the record's error code on, so ErrorCode appears when that code is nonzero.
  return fail_with(job, STEP_START_TEXTS, r, r.error_code);
}

bool development_environment_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job = find_job(c, r.job_id);
  if (job == nullptr) return true;
  // Stored before the status check, so a failed request still reports the name it asked for.
  job->development_environment = r.name;
  return r.status == 0 || fail_with(job, DEVELOPMENT_ENVIRONMENT_TEXTS, r, 0);
}

// An element with an `error` attribute and, when `content` is not empty, a text.
bool output_error(FILE* log, XmlElement element, std::string_view error, bool error_escaped,
                  std::string_view content) {
  // A literal error comes from a fixed table; an escaped one comes from the record.
  bool ok = xml_begin_start_tag(log, element) &&
            (error_escaped ? xml_attribute_escaped(log, "error", xml_carried_text(error))
                           : xml_attribute(log, "error", error));
  if (!ok) return build_log_write_failed();
  // No content gives an empty element.
  if (content.empty()) return written(xml_end_empty(log, element));
  return written(xml_end_start_tag(log, XmlContent::TEXT) &&
                 xml_escape_checked_text(content, TextEncoding::UTF8, log) &&
                 xml_closing_tag(log, element, XmlContent::TEXT));
}

// Writes one output element per name, then records any failure. A failure can remove this record's
// names again.
bool add_output_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job;
  if (!job_with_files(c, r.job_id, &job)) return false;
  if (job == nullptr) return true;
  // The saved position is taken before the names are written, so a cut-back removes exactly this
  // record's names.
  if (!close_command(job) || !job_log_save_position(job)) return false;
  FILE* log = job_log_stream(job);
  for (const std::string& name : r.outputs) {
    if (!written(xml_begin_start_tag(log, XmlElement::OUTPUT) &&
                 xml_end_start_tag(log, XmlContent::TEXT) &&
                 xml_escape_checked_text(name, text_encoding(c->entry->wide), log) &&
                 xml_closing_tag(log, XmlElement::OUTPUT, XmlContent::TEXT))) {
      return false;
    }
  }
  // KEEP persists on the job, so later failed add-output records also leave their names.
  if (r.keep) job->flags |= JOB_KEEP;
  if (r.status == 0) return true;
  // Without KEEP, the names written above are discarded back to the saved position.
  if ((job->flags & JOB_KEEP) == 0 && !job_log_cut_back(job)) return false;
  if (!fail_with(job, ADD_OUTPUT_TEXTS, r, 0)) return false;
  log = job_log_stream(job);
  // Status 8 uses the record's text, escaped, as the error attribute, and the element has no
  // content.
  if (r.status == 8) return output_error(log, XmlElement::OUTPUT_ERROR, r.error_text, true, {});
  // Statuses 6 and 7 add the record's text as content (a missing file or a rejected path); the
  // others give an empty element.
  return output_error(log, XmlElement::OUTPUT_ERROR, ADD_OUTPUT_ERRORS[r.status], false,
                      r.status >= 6 ? std::string_view(r.error_text) : std::string_view());
}

// Any reset, successful or not, sets KEEP, so later failed add-output records keep their names.
bool reset_output_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job;
  if (!job_with_files(c, r.job_id, &job)) return false;
  if (job == nullptr) return true;
  job->flags |= JOB_KEEP;
  if (r.status == 0) return true;
  // The command is closed first so the error element lands after it in the job log.
  if (!close_command(job) || !fail_with(job, RESET_OUTPUT_TEXTS, r, 0)) return false;
  return output_error(job_log_stream(job), XmlElement::OUTPUT_RESET_ERROR,
                      RESET_OUTPUT_ERRORS[r.status], false, {});
}

bool output_transfer_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job;
  if (!job_with_files(c, r.job_id, &job)) return false;
  if (job == nullptr) return true;
  // The position is saved even on success, so a later cut-back stops at this point.
  if (!close_command(job) || !job_log_save_position(job)) return false;
  // Statuses 0 and 1 are not failures.
  if (r.status <= 1) return true;
  if (!fail_with(job, OUTPUT_TRANSFER_TEXTS, r, 0)) return false;
  // Status 5 reports the record's own text, escaped, as the error.
  if (r.status == 5) {
    return output_error(job_log_stream(job), XmlElement::OUTPUT_DOWNLOAD_ERROR, r.error_text,
                        true, {});
  }
  return output_error(job_log_stream(job), XmlElement::OUTPUT_DOWNLOAD_ERROR,
                      OUTPUT_TRANSFER_ERRORS[r.status], false, {});
}

// Like step_start_record: any registered job qualifies, and the record's error code passes to the
// job.
bool input_transfer_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job = find_job(c, r.job_id);
  if (r.status == 0 || job == nullptr) return true;
  return fail_with(job, INPUT_TRANSFER_TEXTS, r, r.error_code);
}

// Whether argument `k` (0 the executable, then the parameters) names an environment variable.
bool from_environment(const LogRecord& r, size_t k) {
  // Bit k of the flag bytes, least significant bit first, when argument_mode is 1. For example,
  // {0x04} sets bit 2 (argument 2, the second parameter), {0x0A} sets arguments 1 and 3, and
  // {0x01} sets the executable. Bits beyond the bytes given read as clear.
  return r.argument_mode == 1 && k / 8 < r.argument_flags.size() &&
         (r.argument_flags[k / 8] >> (k % 8) & 1) != 0;
}

// Writes to the scratch stream passed in, not to the job log. Parameter i is argument i + 1,
// because argument 0 is the executable.
bool write_parameters(const EntryConversion* c, const LogRecord& r, FILE* scratch) {
  for (size_t i = 0; i < r.parameters.size(); ++i) {
    if (!written(xml_begin_start_tag(scratch, XmlElement::PARAMETER) &&
                 xml_attribute(scratch, "xml:space", "preserve") &&
                 put(scratch, from_environment(r, i + 1) ? " environment=\"" : " value=\"") &&
                 xml_escape_checked_text(r.parameters[i], text_encoding(c->entry->wide), scratch) &&
                 put(scratch, "\"") && xml_end_empty(scratch, XmlElement::PARAMETER))) {
      return false;
    }
  }
  return true;
}

bool execute_record(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job;
  if (!job_with_files(c, r.job_id, &job)) return false;
  if (job == nullptr) return true;
  // A command still open from an earlier execute is flushed before the new one begins; each
  // command gets its own scratch.
  if (!close_command(job) || !job_scratch_create(c->entry, job)) return false;
  // Set before anything is written, so later output, process ends and closes treat this command as
  // open.
  job->flags |= JOB_COMMAND_OPEN;
  FILE* log = job_log_stream(job);
  const TextEncoding encoding = text_encoding(c->entry->wide);
  // The optional directory attribute comes before the executable. The executable's attribute name
  // shows whether argument 0 names an environment variable.
  if (!xml_begin_start_tag(log, XmlElement::COMMAND) ||
      (!r.directory.empty() && !(put(log, " directory=\"") &&
                                 xml_escape_checked_text(r.directory, encoding, log) &&
                                 put(log, "\""))) ||
      !put(log, from_environment(r, 0) ? " ExecutableFromEnvironment=\"" : " executable=\"") ||
      !xml_escape_checked_text(r.executable, encoding, log) || !put(log, "\"")) {
    return build_log_write_failed();
  }
  // Status 6 carries the record's own message and code. Every other nonzero status takes its text
  // from EXECUTE_TEXTS. Both fail the job without setting an ErrorReason.
  if (r.status == 6) {
    job->flags |= JOB_FAILED;
    if (!xml_attribute_escaped(log, "ErrorMessage", xml_carried_text(r.error_text)) ||
        !xml_attribute_value(log, "ErrorCode", uint32_arg(r.error_code))) {
      return build_log_write_failed();
    }
  } else if (r.status != 0) {
    job->flags |= JOB_FAILED;
    if (!xml_attribute(log, "ErrorMessage", EXECUTE_TEXTS[r.status])) {
      return build_log_write_failed();
    }
  }
  // The start tag is ended for child elements; the parameters go to the scratch stream.
  return written(xml_end_start_tag(log, XmlContent::ELEMENTS)) &&
         write_parameters(c, r, job->out_scratch->stream);
}

// Adds version attributes to a hop start tag, opening a bare hop element when none is open.
bool version_record(EntryConversion* c, const LogRecord& r) {
  FILE* out = c->out;
  // Version attributes need a hop start tag of their own when none is open or the open one
  // already has them.
  if (c->entry->hop_open && c->hop_has_version && !end_hop_start_tag(c)) return false;
  if (!c->entry->hop_open) {
    if (!written(xml_begin_start_tag(out, XmlElement::HOP))) return false;
    c->entry->hop_open = true;
  }
  // Marks the open tag so that the next version record closes it.
  c->hop_has_version = true;
  // A zero patch is omitted.
  return written(xml_attribute_value(out, "MajorVersion", uint16_arg(r.major)) &&
                 xml_attribute_value(out, "MinorVersion", uint16_arg(r.minor)) &&
                 xml_attribute_value(out, "build", uint16_arg(r.build)) &&
                 (r.patch == 0 || xml_attribute_value(out, "patch", uint32_arg(r.patch))));
}

// "host:port" for IPv4, "host#port" for other families, "unknown" when the address does not
// resolve numerically.
std::string numeric_address(const std::string& address) {
  // Zeroed so that bytes beyond the stored address read as zero.
  sockaddr_storage storage{};
  std::memcpy(&storage, address.data(), address.size());
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage),
                  static_cast<socklen_t>(address.size()), host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown";
  }
  // For example, the loopback IPv6 address with port 80 gives "::1#80".
  return std::string(host) + (storage.ss_family == AF_INET ? ":" : "#") + port;
}

// The `error` element of a hop; an empty text gives an empty element.
bool hop_error(FILE* out, const char* type, LogTime time, uint32_t code,
               std::string_view text) {
  // The code attribute appears only when the code is nonzero.
  if (!xml_begin_start_tag(out, XmlElement::ERROR) ||
      !xml_attribute(out, "xml:space", "preserve") || !xml_attribute(out, "type", type) ||
      !xml_attribute_value(out, "time", {format_local_time, &time}) ||
      (code != 0 && !xml_attribute_value(out, "code", uint32_arg(code)))) {
    return build_log_write_failed();
  }
  if (text.empty()) return written(xml_end_empty(out, XmlElement::ERROR));
  return written(xml_end_start_tag(out, XmlContent::TEXT) &&
                 xml_escape_checked_text(text, TextEncoding::UTF8, out) &&
                 xml_closing_tag(out, XmlElement::ERROR, XmlContent::TEXT));
}

// Direct and SSH hops leave their start tag open; every other status writes a complete hop with an
// error child.
bool hop_record(EntryConversion* c, const LogRecord& r) {
  FILE* out = c->out;
  // Any earlier hop start tag is ended first, because each hop record begins a new element.
  if (!end_hop_start_tag(c)) return false;
  c->hop_has_version = false;
  if (!written(xml_begin_start_tag(out, XmlElement::HOP) &&
               xml_attribute_escaped(out, "url", xml_carried_text(r.name)))) {
    return false;
  }
  if (r.status == HOP_DIRECT || r.status == HOP_SSH) {
    // The address is optional; without it there is no `to` attribute.
    if (!r.address.empty() &&
        !written(xml_attribute(out, "to", numeric_address(r.address)))) {
      return false;
    }
    if (r.status == HOP_SSH &&
        !written(xml_attribute_escaped(out, "SshCommandLine", xml_carried_text(r.command_line)))) {
      return false;
    }
    // Left open so a following version record can add its attributes to this hop.
    c->entry->hop_open = true;
    return true;
  }
  if (!written(xml_end_start_tag(out, XmlContent::ELEMENTS))) return false;
  bool ok = false;
  switch (r.status) {
    case HOP_URL_REFUSED:
      ok = hop_error(out, "connection", r.time, 0, "The URL is invalid for the tunnel");
      break;
    case HOP_CORRUPT_REQUEST:
      ok = hop_error(out, "protocol", r.time, 0, "A corrupt tunnel request was made");
      break;
    // A protocol error gives an empty error element.
    case HOP_PROTOCOL_ERROR: ok = hop_error(out, "protocol", r.time, 0, {}); break;
    // Any other status reports the record's own code and text.
    default: ok = hop_error(out, "connection", r.time, r.error_code, r.error_text); break;
  }
  return ok && written(xml_closing_tag(out, XmlElement::HOP, XmlContent::ELEMENTS));
}

// Ends the current hop with an error child. The hop is then closed, so later version records and
// hops start new elements.
bool connection_marker(EntryConversion* c, const LogRecord& r) {
  FILE* out = c->out;
  // Without an open hop the error still gets a hop element of its own.
  if (!c->entry->hop_open && !written(xml_begin_start_tag(out, XmlElement::HOP))) return false;
  c->entry->hop_open = false;
  c->hop_has_version = false;
  // Protocol errors are typed "protocol"; every other connection marker is typed "connection".
  const char* type = r.marker_code == MARKER_PROTOCOL_ERROR ? "protocol" : "connection";
  return written(xml_end_start_tag(out, XmlContent::ELEMENTS)) &&
         hop_error(out, type, r.time, r.error_code, r.error_text) &&
         written(xml_closing_tag(out, XmlElement::HOP, XmlContent::ELEMENTS));
}

// The job a job-level marker names. A job without an ID, or one that was only deferred, gets
// a job of its own that starts at the marker, so that its failure is reported.
bool marker_job(EntryConversion* c, const LogRecord& r, LoggedJob** job) {
  *job = r.job_id == NO_JOB_ID ? nullptr : find_job(c, r.job_id);
  // A started job only needs its files; it is not restarted.
  if (*job != nullptr && ((*job)->flags & JOB_STARTED) != 0) {
    return job_files_available(c->entry, *job);
  }
  // A missing ID, or an ID with no registered job, gets a fresh job that is not entered in the
  // table.
  if (*job == nullptr) {
    LogRecord named;
    named.job_id = NO_JOB_ID;
    // 255 is the factor the test expects to be reported as "unknown" concurrency.
    named.concurrency_factor = 255;  // unknown
    named.connection_name = c->connection_name;
    named.path_id = c->path_id;
    named.job_name = r.job_name;
    *job = new_job(c, named);
    if (*job == nullptr) return false;
  }
  // Both a fresh job and a deferred one start at the marker's time, so a deferred job's delay ends
  // there.
  return start_job(c, *job, r.time);
}

// Writes one text element per entry; an empty vector writes nothing.
bool text_elements(FILE* log, XmlElement element, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (!written(xml_begin_start_tag(log, element) && xml_end_start_tag(log, XmlContent::TEXT) &&
                 xml_escape_checked_text(text, TextEncoding::UTF8, log) &&
                 xml_closing_tag(log, element, XmlContent::TEXT))) {
      return false;
    }
  }
  return true;
}

// Fails the job with the marker's code and text, adds the archive details, and closes jobs that
// nothing else can name.
bool job_marker(EntryConversion* c, const LogRecord& r) {
  LoggedJob* job;
  if (!marker_job(c, r, &job)) return false;
  const uint8_t code = r.marker_code;
  if (code == MARKER_OUTPUT_ARCHIVE_FAILED || code == MARKER_INPUT_ARCHIVE_FAILED) {
    // The open command is flushed first so its content precedes the archive error elements. The
    // position is then saved after it.
    if ((job->flags & JOB_COMMAND_OPEN) != 0 &&
        (!job_command_flush(job) || !job_log_save_position(job))) {
      return false;
    }
  }
  fail(job, r.error_code, r.error_text);
  // The marker's time minus the start time; a later end record overwrites it.
  job->running_time = log_time_difference(r.time, job->start_time);
  FILE* log = job_log_stream(job);
  if (code == MARKER_OUTPUT_ARCHIVE_FAILED &&
      !text_elements(log, XmlElement::CLIENT_OUTPUT_ERROR, r.details)) {
    return false;
  }
  if (code == MARKER_INPUT_ARCHIVE_FAILED &&
      (!text_elements(log, XmlElement::CLIENT_INPUT_ERROR, r.details) ||
       !text_elements(log, XmlElement::CLIENT_INPUT_ERROR_MESSAGE, {r.message}))) {
    return false;
  }
  // A path failure or an archive failure reports its path; a plain job failure does not.
  if (code != MARKER_JOB_FAILED && !r.path.empty()) job->error_path = r.path;
  if (job->job_id == NO_JOB_ID) {
    // Nothing else will name this job: it is complete.
    job_files_close(c->entry, job);
    job->flags &= ~JOB_UNFINISHED;
  }
  return true;
}

// The pending-text and scratch failures of a LoggedStream.
bool stream_failed(const LoggedStream* stream) {
  // A memory shortage is reported as such; any other stream error is reported as a write failure.
  return stream->error == LoggedStreamError::NO_MEMORY ? build_log_no_memory()
                                                       : build_log_write_failed();
}

// An elapsed mark carrying the running offset goes before each poll's data. For example, after
// "x\x01y" at offset 0, the end item's mark reads offset 3.
bool stream_data(LoggedStream* stream, const PollItem& item, bool end) {
  char element[128];
  if (end) {
    format_message(element, sizeof element,
                   "<qn:elapsed EOF=\"true\" offset=\"{0}\" seconds=\"{1}\"/>",
                   {uint64_arg(stream->running_offset), {format_elapsed, &item.elapsed}});
  } else {
    format_message(element, sizeof element, "<qn:elapsed offset=\"{0}\" seconds=\"{1}\"/>",
                   {uint64_arg(stream->running_offset), {format_elapsed, &item.elapsed}});
  }
  // The mark is appended, not fed byte by byte, so it is passed through as markup rather than
  // escaped as output.
  if (!logged_stream_append(stream, element)) return stream_failed(stream);
  for (char byte : item.data) {
    if (!logged_stream_feed(stream, static_cast<uint8_t>(byte))) return stream_failed(stream);
  }
  // Only the end item finishes the stream; a failed finish is reported through stream_failed.
  return !end || logged_stream_finish(stream) || stream_failed(stream);
}

// Ordered like the poll item codes from POLL_RETURNED onwards, because process_end indexes by the
// code minus POLL_RETURNED.
constexpr XmlElement PROCESS_END_ELEMENTS[] = {
    XmlElement::RETURN, XmlElement::SIGNAL, XmlElement::STARTUP_FAILED,
    XmlElement::CLOCK_ERROR, XmlElement::CHILD_COMM_ERROR, XmlElement::CHILD_REQUEST_ERROR,
    XmlElement::TERMINATE_FAILURE, XmlElement::STATUS_CHECK_FAILURE,
};

bool process_end(FILE* scratch, const PollItem& item) {
  // For example, POLL_RETURNED selects index 0, the return element.
  XmlElement element = PROCESS_END_ELEMENTS[item.item - POLL_RETURNED];
  // A startup failure's value is an error code; the other elements call it `value`.
  const char* value_name = item.item == POLL_STARTUP_FAILED ? "ErrorCode" : "value";
  return written(xml_begin_start_tag(scratch, element) &&
                 xml_attribute_value(scratch, value_name, uint32_arg(item.value)) &&
                 xml_attribute_value(scratch, "elapsed", {format_elapsed, &item.elapsed}) &&
                 (item.item < POLL_CHILD_REQUEST_ERROR ||
                  xml_attribute_escaped(scratch, "message", xml_carried_text(item.data))) &&
                 xml_end_empty(scratch, element));
}

// The mark is appended to the stream's pending text, ahead of later data.
bool throttle(LoggedStream* stream, const PollItem& item) {
  char element[96];
  format_message(element, sizeof element, "<qn:throttle ThrottleOnElapsed=\"{0}\"/>",
                 {{format_elapsed, &item.elapsed}});
  return logged_stream_append(stream, element) || stream_failed(stream);
}

bool poll_item(EntryConversion* c, const PollItem& item) {
  // Idle items, and items from POLL_LOAD_REPORT upwards, carry nothing for a job.
  if (item.item == POLL_IDLE || item.item >= POLL_LOAD_REPORT) return true;
  LoggedJob* job;
  if (!job_with_files(c, item.job_id, &job)) return false;
  // Output belongs to a command; without one open it would land in the next command.
  if (job == nullptr || (job->flags & JOB_COMMAND_OPEN) == 0) return true;
  switch (item.item) {
    case POLL_STDOUT:
    case POLL_STDOUT_END: return stream_data(&job->out, item, item.item == POLL_STDOUT_END);
    case POLL_STDERR:
    case POLL_STDERR_END: return stream_data(&job->err, item, item.item == POLL_STDERR_END);
    case POLL_STDOUT_THROTTLED: return throttle(&job->out, item);
    case POLL_STDERR_THROTTLED: return throttle(&job->err, item);
    // The remaining codes are process ends, written to the job's err scratch stream.
    default: return process_end(job->err_scratch->stream, item);
  }
}

// Stops at the first item that fails.
bool poll_record(EntryConversion* c, const LogRecord& r) {
  for (const PollItem& item : r.items) {
    if (!poll_item(c, item)) return false;
  }
  return true;
}

}  // namespace

// The rendered value must fit the 96-byte buffer before it is written as an attribute.
bool xml_attribute_value(FILE* stream, const char* name, FormatArg arg) {
  char text[96];
  format_message(text, sizeof text, "{0}", {arg});
  return xml_attribute(stream, name, text);
}

// Record kinds not listed here are ignored.
bool convert_record(EntryConversion* conversion, const LogRecord& record) {
  switch (record.kind) {
    case LOG_START_JOB: return start_job_record(conversion, record);
    case LOG_PREFIX_ENVIRONMENT:
    case LOG_SUFFIX_ENVIRONMENT:
    case LOG_REPLACE_ENVIRONMENT: return environment_record(conversion, record);
    case LOG_END_JOB: return end_job_record(conversion, record);
    case LOG_STEP_START: return step_start_record(conversion, record);
    case LOG_SET_DEVELOPMENT_ENVIRONMENT: return development_environment_record(conversion, record);
    case LOG_ADD_OUTPUT: return add_output_record(conversion, record);
    case LOG_RESET_OUTPUT: return reset_output_record(conversion, record);
    case LOG_OUTPUT_TRANSFER: return output_transfer_record(conversion, record);
    case LOG_INPUT_TRANSFER: return input_transfer_record(conversion, record);
    case LOG_EXECUTE: return execute_record(conversion, record);
    case LOG_VERSION: return version_record(conversion, record);
    case LOG_HOP: return hop_record(conversion, record);
    case LOG_POLL: return poll_record(conversion, record);
    case LOG_MARKER:
      // Marker codes from MARKER_PROTOCOL_ERROR upwards concern the connection; lower codes
      // concern a job.
      return record.marker_code >= MARKER_PROTOCOL_ERROR ? connection_marker(conversion, record)
                                                         : job_marker(conversion, record);
    default: return true;
  }
}

// Closes the hop and machine elements, then every job of the entry, including earlier jobs whose
// ID was reused.
bool finish_entry(EntryConversion* conversion) {
  ConnectionLogEntry* entry = conversion->entry;
  if (!end_hop_start_tag(conversion) ||
      !written(xml_closing_tag(conversion->out, XmlElement::MACHINE, XmlContent::ELEMENTS))) {
    return false;
  }
  entry->machine_open = false;
  for (uint32_t i = 0; i < entry->job_count; ++i) {
    LoggedJob* job = entry->jobs[i];
    // An open command is flushed, with its files made available first, before the files are
    // closed.
    if ((job->flags & JOB_COMMAND_OPEN) != 0 &&
        (!job_files_available(entry, job) || !job_command_flush(job))) {
      return false;
    }
    // Every job is marked finished, whether or not an end record arrived.
    job->flags &= ~JOB_UNFINISHED;
    job_files_close(entry, job);
  }
  return true;
}

}  // namespace quorl
