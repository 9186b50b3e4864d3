/*
 * Keeps each job's JobLog and scratch temporary files, and caps how many of them stay open for
 * each connection entry. Jobs whose files are open sit on a doubly linked list in the entry, most
 * recently used at the head. job_log_create and job_files_available put a job at the front, add
 * its files to open_file_count, then evict closes jobs from the tail until the count fits
 * open_file_limit. A command's out and err text goes through LoggedStream into the scratch files,
 * and job_command_flush appends it to the JobLog and closes the command element. Positions can be
 * saved and cut back to, and job_log_copy appends a whole JobLog to another stream.
 */
#include "log/job_log.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "log/xml_element.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr size_t COPY_BLOCK = 8192;

// The JobLog plus each scratch file that exists: a job with both scratch files counts 3, one
// without any counts 1. Opening and closing adjust open_file_count by this same amount.
uint32_t file_count(const LoggedJob* job) {
  return 1u + (job->out_scratch != nullptr ? 1u : 0u) + (job->err_scratch != nullptr ? 1u : 0u);
}

// Fixes the entry's head or tail when the job is at an end, then clears the job's links so a later
// push_front starts clean.
void unlink_open(ConnectionLogEntry* entry, LoggedJob* job) {
  if (job->open_previous != nullptr) {
    job->open_previous->open_next = job->open_next;
  } else {
    entry->open_head = job->open_next;
  }
  if (job->open_next != nullptr) {
    job->open_next->open_previous = job->open_previous;
  } else {
    entry->open_tail = job->open_previous;
  }
  job->open_previous = job->open_next = nullptr;
}

// When the list was empty, the job becomes the tail as well as the head.
void push_front(ConnectionLogEntry* entry, LoggedJob* job) {
  job->open_previous = nullptr;
  job->open_next = entry->open_head;
  if (entry->open_head != nullptr) entry->open_head->open_previous = job;
  entry->open_head = job;
  if (entry->open_tail == nullptr) entry->open_tail = job;
}

// Closes the least recently used jobs' files until the entry is within its limit; `keep` (the
// job just used) is never closed.
void evict(ConnectionLogEntry* entry, const LoggedJob* keep) {
  // job_files_close unlinks the tail, so each pass removes one job. The loop stops at `keep` even
  // if the count is still over the limit.
  while (entry->open_file_count > entry->open_file_limit && entry->open_tail != nullptr &&
         entry->open_tail != keep) {
    job_files_close(entry, entry->open_tail);
  }
}

// The result of post_failure is passed back, so callers can return it as their own.
bool reopen_failed(int error) {
  int32_t number = error;
  return post_failure("A temporary file could not be reopened, error {0}", {int32_arg(number)});
}

// A job without this scratch file counts as reopened.
bool reopen_scratch(TempFile* file, int* error) {
  return file == nullptr || temp_file_reopen_append(file, error);
}

// Copies `from` (from its start) to the end of `to`, in blocks.
bool copy_file(FILE* from, FILE* to) {
  // The flush makes buffered writes reach the file before it is reread from offset 0. A short read
  // ends the loop, and ferror tells end of file from a read error. For example, 20000 bytes are
  // read as 8192, 8192 and 3616. A size that is an exact multiple ends with a zero-count read.
  if (std::fflush(from) != 0 || std::fseek(from, 0, SEEK_SET) != 0) return false;
  char block[COPY_BLOCK];
  for (;;) {
    size_t count = std::fread(block, 1, sizeof block, from);
    if (count > 0 && std::fwrite(block, 1, count, to) != count) return false;
    if (count < sizeof block) return std::ferror(from) == 0;
  }
}

// Empties a scratch file that has just been copied. It is open for appending, so the next
// write lands at its new end, the start.
bool empty_scratch(TempFile* file) {
  // The flush comes before ftruncate so buffered bytes are not written back past the new end.
  return std::fflush(file->stream) == 0 && ftruncate(fileno(file->stream), 0) == 0 &&
         std::fseek(file->stream, 0, SEEK_SET) == 0;
}

bool flush_stream(LoggedStream* stream) {
  // A stream that never saw its end (the connection failed under it) still gives the text
  // it received.
  if (!logged_stream_finish(stream)) {
    return stream->error == LoggedStreamError::NO_MEMORY ? build_log_no_memory()
                                                         : build_log_write_failed();
  }
  return true;
}

// A command that never got scratch files has nothing to copy. The pending line is written first so
// the scratch file is complete. The stream is reset last so the next command's offsets start at 0.
bool copy_scratch(LoggedJob* job, LoggedStream* stream) {
  if (stream->scratch == nullptr) return true;
  if (!flush_stream(stream)) return false;
  if (!copy_file(stream->scratch->stream, job_log_stream(job)) || !empty_scratch(stream->scratch)) {
    return build_log_write_failed();
  }
  logged_stream_reset(stream);
  return true;
}

}  // namespace

bool build_log_write_failed() { return post_failure("Cannot write to the build log"); }

bool build_log_no_memory() { return post_failure("Insufficient memory for the direct client"); }

LoggedJob* logged_job_create(ConnectionLogEntry* entry) {
  // The nothrow new makes a memory shortage post the message instead of throwing.
  auto* job = new (std::nothrow) LoggedJob;
  if (job == nullptr) {
    build_log_no_memory();
    return nullptr;
  }
  // Both streams start without scratch files; job_scratch_create attaches them later.
  logged_stream_init(&job->out, "out", nullptr);
  logged_stream_init(&job->err, "err", nullptr);
  if (!connection_log_entry_add_job(entry, job)) {
    // The entry did not take the job, so it is still owned here.
    delete job;
    build_log_no_memory();
    return nullptr;
  }
  return job;
}

void logged_job_release(LoggedJob* job) {
  logged_stream_destroy(&job->out);
  logged_stream_destroy(&job->err);
  for (TempFile* file : {job->job_log, job->out_scratch, job->err_scratch}) {
    if (file != nullptr) temp_file_remove(file);
  }
  delete job;
}

// The JobLog counts as one open file. The job is at the front before evict runs, so it is never
// closed itself.
bool job_log_create(ConnectionLogEntry* entry, LoggedJob* job) {
  job->job_log = temp_file_create(job->job_name.c_str(), "joblog");
  if (job->job_log == nullptr) return false;
  push_front(entry, job);
  ++entry->open_file_count;
  job->flags |= JOB_FILES_OPEN;
  evict(entry, job);
  return true;
}

bool job_files_available(ConnectionLogEntry* entry, LoggedJob* job) {
  // Already open: the job only moves to the front, and the count is unchanged.
  if ((job->flags & JOB_FILES_OPEN) != 0) {
    if (entry->open_head != job) {
      unlink_open(entry, job);
      push_front(entry, job);
    }
    return true;
  }
  int error = 0;
  // The files are reopened in order, JobLog first. The first failure stops the chain, and its
  // error code is the one reported.
  if (!temp_file_reopen_append(job->job_log, &error) ||
      !reopen_scratch(job->out_scratch, &error) || !reopen_scratch(job->err_scratch, &error)) {
    // On failure every present file is closed, and the job stays off the open list and out of the
    // count.
    for (TempFile* file : {job->job_log, job->out_scratch, job->err_scratch}) {
      if (file != nullptr) temp_file_close(file);
    }
    return reopen_failed(error);
  }
  push_front(entry, job);
  entry->open_file_count += file_count(job);
  job->flags |= JOB_FILES_OPEN;
  evict(entry, job);
  return true;
}

bool job_scratch_create(ConnectionLogEntry* entry, LoggedJob* job) {
  // An existing out_scratch means both files were created. Nothing is evicted here, so the count
  // can exceed the limit until the next job_log_create or job_files_available.
  if (job->out_scratch != nullptr) return true;
  job->out_scratch = temp_file_create(job->job_name.c_str(), "stdout");
  if (job->out_scratch == nullptr) return false;
  ++entry->open_file_count;
  job->err_scratch = temp_file_create(job->job_name.c_str(), "stderr");
  if (job->err_scratch == nullptr) return false;
  ++entry->open_file_count;
  // The streams are pointed at the scratch files only once both exist.
  job->out.scratch = job->out_scratch;
  job->err.scratch = job->err_scratch;
  return true;
}

void job_files_close(ConnectionLogEntry* entry, LoggedJob* job) {
  if ((job->flags & JOB_FILES_OPEN) == 0) return;
  for (TempFile* file : {job->job_log, job->out_scratch, job->err_scratch}) {
    if (file != nullptr) temp_file_close(file);
  }
  // This subtracts the same file_count that was added when the files were opened.
  entry->open_file_count -= file_count(job);
  unlink_open(entry, job);
  job->flags &= ~JOB_FILES_OPEN;
}

bool job_log_save_position(LoggedJob* job) {
  FILE* stream = job_log_stream(job);
  // The flush comes before the seek so the end includes buffered writes.
  if (std::fflush(stream) != 0 || std::fseek(stream, 0, SEEK_END) != 0) {
    return build_log_write_failed();
  }
  off_t position = ftello(stream);
  if (position < 0) return build_log_write_failed();
  job->saved_position = position;
  return true;
}

bool job_log_cut_back(LoggedJob* job) {
  FILE* stream = job_log_stream(job);
  // The flush after the seek settles buffered writes before ftruncate drops everything past
  // saved_position.
  if (std::fseek(stream, job->saved_position, SEEK_SET) != 0 || std::fflush(stream) != 0 ||
      ftruncate(fileno(stream), job->saved_position) != 0) {
    int32_t error = errno;
    return post_failure("Output reset truncation failed, error {0}", {int32_arg(error)});
  }
  return true;
}

bool job_command_flush(LoggedJob* job) {
  // Out is copied before err. JOB_COMMAND_OPEN is cleared only after the closing tag is written.
  if (!copy_scratch(job, &job->out) || !copy_scratch(job, &job->err)) return false;
  if (!xml_closing_tag(job_log_stream(job), XmlElement::COMMAND, XmlContent::ELEMENTS)) {
    return build_log_write_failed();
  }
  job->flags &= ~JOB_COMMAND_OPEN;
  return true;
}

bool job_log_copy(LoggedJob* job, FILE* out) {
  int error = 0;
  if (!temp_file_reopen_read(job->job_log, &error)) {
    int32_t number = error;
    return post_failure("Failed to open the job log, error {0}", {int32_arg(number)});
  }
  bool copied = copy_file(job->job_log->stream, out);
  // The JobLog is closed whether or not the copy succeeded.
  temp_file_close(job->job_log);
  return copied || build_log_write_failed();
}

}  // namespace quorl
