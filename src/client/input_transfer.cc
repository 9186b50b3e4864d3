/*
 * Packs a job's inputs into a streaming paxgz archive and sends it to the machine one chunk per
 * request. produce_entry feeds the writer one entry per call: first each parent directory of an
 * input not yet put in, then the input itself, with the entry's texts kept in the InputTransfer
 * record until the next call. The writer's callbacks report a full chunk (on_chunk), a point to go
 * on from (on_data) or a failure (on_failure). The dispatcher drives the rest through
 * continue_input, and on_input_response clears a chunk once it is accepted. The writer_busy,
 * chunk_ready and chunk_sent flags are the state these paths share, and send_input must have set
 * up the record before continue_input finds one.
 */
#include "client/input_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "client/client_state.h"
#include "client/job_phases.h"
#include "client/job_status.h"
#include "log/log_record.h"
#include "protocol/statuses.h"
#include "script/job_block.h"
#include "text/message.h"

namespace quorl {
namespace {

// The progress line gets the bytes sent so far as its argument; send_input starts it at 0.
constexpr const char* PROGRESS = "Input transfer {0}K";
constexpr const char* NO_MEMORY = "Insufficient memory to construct the input archive";
constexpr uint32_t NO_MEMORY_ERROR = 12;

// Collects the path's linked segments in order as views into the segments' own data, so the result
// is usable only while the path lives.
std::vector<std::string_view> segments_of(const SegmentedPath& path) {
  std::vector<std::string_view> out;
  for (const PathSegment* s = path.first; s != nullptr; s = s->next)
    out.emplace_back(s->data, s->length);
  return out;
}

// Joins the first `count` parts with `separator`, so `count` must not exceed parts.size(). For
// parts {"a","b","c"}, count 2 and "/" it gives "a/b"; count 0 gives an empty string.
std::string joined(const std::vector<std::string_view>& parts, size_t count,
                   std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// The client's message gets `text`, and `*error` gets the number. failing_path gets the current
// local path only when the path is at fault; an empty one is what first_entry_failed reads as a
// failure of the whole job. Returns false so callers can return it directly.
bool entry_failed(InputTransfer* t, const char* text, bool path_at_fault, int error_number,
                  int* error) {
  client_set_message(t->job->connection->client, text);
  t->failing_path = path_at_fault ? t->local_path : std::string();
  *error = error_number;
  return false;
}

// The entry for the input at the input index, or for its first directory not yet put in.
bool produce_entry(InputTransfer* t, int* fd, const PaxgzEntry** out, int* error) {
  *fd = -1;
  const FileList& inputs = t->job->job->inputs;
  const auto count = inputs.sorted_count;
  // Past the last input the writer gets a null entry with success, which ends the archive.
  if (t->input_index >= count) {
    *out = nullptr;
    return true;
  }
  const std::vector<std::string_view> parts = segments_of(*inputs.sorted()[t->input_index]);
  size_t take = parts.size();
  // The shortest prefix of the input not yet recorded becomes this entry. For input "a/b/c" with
  // nothing recorded, successive calls give "a", then "a/b", then "a/b/c"; a later input "a/d"
  // then gives only "a/d". The directory is recorded before its stat, so it is not offered again
  // even when that stat fails.
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string directory = joined(parts, i, "/");
    if (t->directories.count(directory) != 0) continue;
    t->directories.insert(std::move(directory));
    take = i;
    break;
  }
  // Only the input itself advances the index; a directory entry leaves it, so the next call
  // resumes on the same input.
  if (take == parts.size()) ++t->input_index;

  // The local path is the job root's segments each after a '/', then '/' and the chosen prefix:
  // root {"home","u"} with take covering "a/b" gives "/home/u/a/b".
  t->local_path.clear();
  for (const PathSegment* s = t->job->job->root->first; s != nullptr; s = s->next) {
    t->local_path.push_back('/');
    t->local_path.append(s->data, s->length);
  }
  t->local_path.push_back('/');
  t->local_path += joined(parts, take, "/");
  std::vector<std::string> encoded;
  // Each segment is converted to the archive's encoding before joining, and the separator is
  // already in it, so prefix and name share one encoding. The last taken segment is the name and
  // the ones before it form the prefix, which is empty for a top-level entry.
  for (size_t i = 0; i < take; ++i) encoded.push_back(log_text(parts[i], text_encoding(t->wide)));
  t->archive_prefix.clear();
  for (size_t i = 0; i + 1 < take; ++i) {
    if (i > 0) t->archive_prefix.append(t->separator);
    t->archive_prefix.append(encoded[i]);
  }
  t->archive_name = encoded[take - 1];

  // A directory on the way to an input is sent as the directory the user's path reaches,
  // also through a symbolic link: the machine writes the input into it and refuses to write
  // through links. An input that is itself a link is sent as the link.
  const bool on_the_way = take < parts.size();
  struct stat info;
  const int status =
      on_the_way ? stat(t->local_path.c_str(), &info) : lstat(t->local_path.c_str(), &info);
  if (status != 0) {
    return entry_failed(t, "Could not get the file information", true, errno, error);
  }
  PaxgzEntry& entry = t->entry;
  entry = PaxgzEntry{};
  // Only a nonempty regular file is opened; an empty one goes to the writer with fd -1. O_NOFOLLOW
  // makes the open fail when the final component is a symbolic link.
  if (S_ISREG(info.st_mode)) {
    entry.is_file = 1;
    entry.size = static_cast<uint64_t>(info.st_size);
    if (info.st_size > 0) {
      *fd = open(t->local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (*fd < 0) return entry_failed(t, "Could not open the input file", true, errno, error);
    }
  } else if (S_ISLNK(info.st_mode)) {
    entry.is_symlink = 1;
    // The buffer is one byte longer than the size lstat reported, and the length readlink returns
    // sets the final size. The entry points into t->link, so the string must stay untouched until
    // the writer asks for the next entry.
    t->link.assign(static_cast<size_t>(info.st_size) + 1, '\0');
    const ssize_t length = readlink(t->local_path.c_str(), t->link.data(), t->link.size());
    if (length < 0) {
      return entry_failed(t, "Cannot read the file as a symbolic link", true, errno, error);
    }
    t->link.resize(static_cast<size_t>(length));
    entry.link = t->link.data();
    entry.link_length = static_cast<uint32_t>(t->link.size());
  } else if (S_ISDIR(info.st_mode)) {
    entry.is_directory = 1;
  } else {
    // Anything other than a regular file, a link or a directory fails here with EINVAL.
    return entry_failed(t, "The file is an unsupported type", true, EINVAL, error);
  }
  entry.mode = info.st_mode;
  entry.uid = info.st_uid;
  entry.gid = info.st_gid;
  entry.mtime_sec = info.st_mtim.tv_sec;
  // tv_nsec stays below 1,000,000,000, so it fits the 32-bit field.
  entry.mtime_nsec = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  entry.atime_sec = info.st_atim.tv_sec;
  entry.atime_nsec = static_cast<uint32_t>(info.st_atim.tv_nsec);
  // A number the system knows no name for is sent as the number itself.
  if (!paxgz_entry_set_owner_names(&entry, info, &t->account_names)) {
    // An owner-name failure is not blamed on the path: failing_path stays empty and the error is
    // the memory error.
    return entry_failed(t, NO_MEMORY, false, NO_MEMORY_ERROR, error);
  }
  // Name and prefix point into the record's strings, which the next call of this function
  // overwrites.
  entry.name = t->archive_name.data();
  entry.name_length = static_cast<uint32_t>(t->archive_name.size());
  entry.prefix = t->archive_prefix.data();
  entry.prefix_length = static_cast<uint32_t>(t->archive_prefix.size());
  *out = &entry;
  return true;
}

bool busy(const Connection* connection) { return (connection->flags & CONN_BUSY) != 0; }

// The writer_started check turns a second call into a no-op, so archive_failed, on_input_response
// and release_input_transfer can each call it on the same transfer.
void finish_writer(InputTransfer* t) {
  if (!t->writer_started) return;
  t->writer_started = false;
  t->writer_busy = false;
  paxgz_writer_finish(&t->writer);
}

// The input archive cannot be made: marker 250, the message, and the job ends failed. The
// record stays allocated until the job is released, so that a failure reported inside a
// writer call leaves nothing dangling for the caller.
Flow archive_failed(InputTransfer* t) {
  ConnectionJob* job = t->job;
  Connection* connection = job->connection;
  if (job->list != PHASE_INPUT_ACTIVE) return Flow::PENDING;  // already failed
  LogRecord marker;
  marker.kind = LOG_MARKER;
  marker.marker_code = MARKER_INPUT_ARCHIVE_FAILED;
  marker.job_id = job->job_id;
  marker.time = log_time_now();
  // The marker takes the writer's error number and its level-0 text as the reason, then each
  // further level as a detail until a level yields null or an empty text.
  marker.error_code = static_cast<uint32_t>(paxgz_writer_error_number(&t->writer));
  const char* reason = paxgz_writer_error_text(&t->writer, 0);
  marker.error_text = reason != nullptr ? reason : "";
  for (int level = 1;; ++level) {
    const char* detail = paxgz_writer_error_text(&t->writer, level);
    if (detail == nullptr || *detail == '\0') break;
    marker.details.emplace_back(detail);
  }
  marker.message = error_text_or_empty(connection->client->message);
  marker.path = t->failing_path;
  // Finishing here, once the error texts have been read, makes the later finish_writer from
  // release_input_transfer a no-op.
  finish_writer(t);
  mark_job_failed(job);
  if (!connection_log_write_job_marker(&connection->log, marker)) return log_failure(connection);
  post("Failed to create the input archive for job {0}, {1}",
       {text_arg(job->job->name), text_arg(marker.error_text.c_str())});
  return end_job_now(job);
}

// writer_busy is set before the call because the writer's callbacks clear it when they run. On
// FAILED it is cleared here and the failure reported; any other flow is passed on unchanged.
Flow continue_writer(InputTransfer* t) {
  t->writer_busy = true;
  const Flow flow = paxgz_writer_continue(&t->writer);
  if (flow != Flow::FAILED) return flow;
  t->writer_busy = false;
  return archive_failed(t);
}

// The payload is the opcode, the job ID and the chunk, chunk_length + 2 bytes, at most 65,527 with
// INPUT_CHUNK_SIZE 65525. bytes_sent counts the chunk when its request goes out, not when it is
// accepted. chunk_sent stays set until on_input_response clears it.
Flow send_chunk(InputTransfer* t) {
  ConnectionJob* job = t->job;
  Connection* connection = job->connection;
  uint8_t* payload = request_payload(connection);
  payload[0] = OP_INPUT_TRANSFER;
  payload[1] = job->job_id;
  std::memcpy(payload + 2, t->chunk, t->chunk_length);
  t->bytes_sent += t->chunk_length;
  t->chunk_sent = true;
  return send_request(connection, job, t->chunk_length + 2, on_input_response);
}

// writer->owner is the InputTransfer passed as owner in send_input's setup, and each callback
// below recovers its record from it.
bool on_next_entry(PaxgzWriter* writer, int* fd, const PaxgzEntry** entry, int* error) {
  return produce_entry(static_cast<InputTransfer*>(writer->owner), fd, entry, error);
}

Flow on_chunk(PaxgzWriter* writer) {
  auto* t = static_cast<InputTransfer*>(writer->owner);
  t->writer_busy = false;
  // The chunk's length is what the output stream reports as done.
  t->chunk_length = t->output.done;
  t->chunk_ready = true;
  t->chunk_sent = false;
  // While another request is outstanding the dispatcher offers the job again later; a poll
  // timer is cut short so that the chunk does not wait out the back-off.
  Connection* connection = t->job->connection;
  if (busy(connection)) {
    if ((connection->flags & CONN_POLL_WAIT) != 0) wake_connection(connection);
    return Flow::PENDING;
  }
  // With the connection idle the chunk goes out at once, without waiting for continue_input.
  return send_chunk(t);
}

// writer_busy is cleared only for continue_writer to set it again before resuming the writer.
Flow on_data(PaxgzWriter* writer) {
  auto* t = static_cast<InputTransfer*>(writer->owner);
  t->writer_busy = false;
  return continue_writer(t);
}

// A failure reported through this callback takes the same route as a FAILED flow from the writer's
// start or continue.
Flow on_failure(PaxgzWriter* writer) {
  auto* t = static_cast<InputTransfer*>(writer->owner);
  t->writer_busy = false;
  return archive_failed(t);
}

// The first entry could not be made: the job fails on the path at fault, or as a whole.
Flow first_entry_failed(ConnectionJob* job, int error) {
  InputTransfer* t = job->input_transfer;
  Connection* connection = job->connection;
  // With no path at fault, as after an owner-name memory error, the job fails through fail_job
  // with the error number; otherwise the marker names the path. The writer has not been started,
  // so nothing is finished here; the record is released with the job.
  if (t->failing_path.empty()) return fail_job(job, static_cast<uint32_t>(error));
  LogRecord marker;
  marker.kind = LOG_MARKER;
  marker.marker_code = MARKER_JOB_PATH_FAILED;
  marker.job_id = job->job_id;
  marker.time = log_time_now();
  marker.error_code = static_cast<uint32_t>(error);
  marker.error_text = error_text_or_empty(connection->client->message);
  marker.path = t->failing_path;
  mark_job_failed(job);
  if (!connection_log_write_job_marker(&connection->log, marker)) return log_failure(connection);
  post("The job {0} failed when it could not process {1}, {2}",
       {text_arg(job->job->name), text_arg(marker.path.c_str()),
        text_arg(marker.error_text.c_str())});
  return end_job_now(job);
}

}  // namespace

Flow send_input(ConnectionJob* job) {
  Connection* connection = job->connection;
  const FileList& inputs = job->job->inputs;
  // No inputs: the job goes straight to the step start, with no transfer record made.
  if (inputs.sorted_count == 0) {
    move_job(job, PHASE_STEP_PENDING);
    return send_step_start(job);
  }
  // The archive is made when its requests can go out: until then the job keeps its place.
  if (transfers_taken(connection, PHASE_INPUT_ACTIVE)) return wait_for_transfer(connection);
  // The job is on the active list before anything can fail, because archive_failed only acts on a
  // job on that list.
  move_job(job, PHASE_INPUT_ACTIVE);
  show_transfer_progress(job, PROGRESS, 0);
  // A failed allocation is reported before job->input_transfer is set.
  auto* t = new (std::nothrow) InputTransfer;
  if (t == nullptr) {
    client_set_message(connection->client, NO_MEMORY);
    return fail_job(job, NO_MEMORY_ERROR);
  }
  job->input_transfer = t;
  t->job = job;
  t->wide = (connection->flags & CONN_WIDE) != 0;
  t->separator = std::string(first_separator(connection));
  int fd = -1;
  const PaxgzEntry* entry = nullptr;
  int error = 0;
  // The first entry is made here, not through on_next_entry, because the setup takes it and its
  // descriptor. On failure an open descriptor is closed, since the owner-name step can fail after
  // a file was opened.
  if (!produce_entry(t, &fd, &entry, &error)) {
    if (fd >= 0) close(fd);
    return first_entry_failed(job, error);
  }
  // The output stream has no descriptor: the writer's full chunks land in t->chunk and reach
  // on_chunk.
  t->output = Stream();
  t->output.flags = STREAM_NO_FD;
  const PaxgzWriterSetup setup{connection->socket_stream.loop,
                               &t->writer,
                               entry,
                               on_next_entry,
                               on_chunk,
                               on_data,
                               on_failure,
                               &t->output,
                               t->input_buffer,
                               t->chunk,
                               t->wide ? "UTF-16LE" : "UTF-8",
                               reinterpret_cast<const uint8_t*>(t->separator.data()),
                               static_cast<uint32_t>(t->separator.size()),
                               t,
                               INPUT_BUFFER_SIZE,
                               INPUT_CHUNK_SIZE,
                               fd};
  // Both flags are set before the start. A callback run during it then finds the writer started,
  // which archive_failed needs to finish it, and its clearing of writer_busy is not overwritten
  // afterwards.
  t->writer_started = true;
  t->writer_busy = true;
  const Flow flow = paxgz_writer_start(setup);
  if (flow != Flow::FAILED) return flow;
  t->writer_busy = false;
  return archive_failed(t);
}

// Called for a job on the active list. A pending chunk is handled before the finished check, so
// the last chunk is sent and accepted before the job moves on to the step start.
Flow continue_input(ConnectionJob* job) {
  InputTransfer* t = job->input_transfer;
  if (t == nullptr) return Flow::PENDING;
  show_transfer_progress(job, PROGRESS, t->bytes_sent);
  if (t->chunk_ready) return t->chunk_sent ? Flow::PENDING : send_chunk(t);
  // The transfer is released before the phase changes, so input_chunk_waiting and
  // input_chunk_in_making report false from here on.
  if (t->writer_started && paxgz_writer_finished(&t->writer)) {
    release_input_transfer(job);
    show_job_status(job, "Idle", CommandClock::KEEP);
    move_job(job, PHASE_STEP_PENDING);
    return send_step_start(job);
  }
  // A busy writer reports back through a callback. Otherwise the last chunk was accepted and the
  // writer is resumed for the next one.
  if (t->writer_busy || !t->writer_started) return Flow::PENDING;
  return continue_writer(t);
}

Flow on_input_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  InputTransfer* t = job->input_transfer;
  JobAnswer answer;
  Flow flow = Flow::PENDING;
  if (!read_job_answer(connection, OP_INPUT_TRANSFER, "Input write response from {0} corrupt",
                       &answer, &flow)) {
    return flow;
  }
  // The status decides: ACCEPTED clears the chunk and lets the dispatcher resume the writer
  // through continue_input, and any other status fails the job.
  const std::span<const uint8_t> payload = answer.payload;
  const uint32_t status = answer.response.status;
  const bool with_text = status_has_error_text(OP_INPUT_TRANSFER, status);
  // Only the request's opcode and job ID are logged, never the archive data; of the answer,
  // the status and what it announces, as far as the answer holds it.
  const uint8_t request[2] = {OP_INPUT_TRANSFER, job->job_id};
  // For example, a status with an error code and a payload of 8 or more bytes logs bytes 0 to 7,
  // and a status with text logs the whole payload.
  std::span<const uint8_t> logged = payload.first(4);
  if (status_has_error_code(OP_INPUT_TRANSFER, status) && payload.size() >= 8) {
    logged = payload.first(8);
  }
  if (with_text) logged = payload;
  if (!log_bytes(connection, request)) return log_failure(connection);
  if (!log_job_answer(connection, logged, with_text, &flow) ||
      !job_answer_valid(job, answer, false, &flow)) {
    return flow;
  }
  // chunk_sent is cleared for every valid answer; t is null when the transfer was already
  // released.
  if (t != nullptr) t->chunk_sent = false;
  if (static_cast<InputTransferStatus>(status) == InputTransferStatus::ACCEPTED) {
    if (t != nullptr) t->chunk_ready = false;
    return dispatch_connection(connection);
  }
  mark_job_failed(job);
  // BEING_PROCESSED ends in a protocol error; any other refusal finishes the writer and ends the
  // job.
  if (static_cast<InputTransferStatus>(status) == InputTransferStatus::BEING_PROCESSED) {
    return protocol_error(connection, "Cannot transfer input to {0}, input is being processed");
  }
  if (t != nullptr) finish_writer(t);
  return end_job_now(job);
}

bool input_chunk_waiting(const ConnectionJob* job) {
  const InputTransfer* t = job->input_transfer;
  return t != nullptr && t->chunk_ready && !t->chunk_sent;
}

bool input_chunk_in_making(const ConnectionJob* job) {
  const InputTransfer* t = job->input_transfer;
  return t != nullptr && t->writer_busy && !t->chunk_ready;
}

// The writer lives inside the record, so it is finished before the record is deleted. Resetting
// the pointer turns a second call into a no-op and makes continue_input return PENDING.
void release_input_transfer(ConnectionJob* job) {
  InputTransfer* t = job->input_transfer;
  if (t == nullptr) return;
  finish_writer(t);
  delete t;
  job->input_transfer = nullptr;
}

}  // namespace quorl
