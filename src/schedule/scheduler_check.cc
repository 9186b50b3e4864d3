// The file check after the graph is built: missing inputs, cycles and up-to-date jobs.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "schedule/file_time.h"
#include "schedule/job_queues.h"
#include "schedule/job_scheduler.h"
#include "schedule/stat_workers.h"
#include "script/job_block.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr const char* CANNOT_RUN =
    "The following jobs cannot run because at least one input file is another job's output:";

uint32_t input_count(const Job* job) {
  return job->inputs.count;
}
uint32_t output_count(const Job* job) {
  return job->outputs.count;
}

// The file check reads every file it may need ahead, on worker threads, a chunk of jobs at a
// time: each unproduced input once (with its first reader, its result kept in that reader's
// slot), and for each job whose outputs may be up to date its outputs and then the inputs other
// jobs make. Those inputs are looked at again after their makers' outputs were read, as a
// second look that finds a file gone since; a listing of their directory, taken after the
// chunk's outputs were read, can tell for many at once that they are still there, and they then
// carry the time their maker's output was read with. A job's files mostly share a directory,
// so reading them together opens it once. The walk below takes the results in its own order,
// so what it reports and in which order stays as if it read each file when needed.
struct CheckFiles {
  JobScheduler* scheduler;
  StatWorkers workers;
};

void store_result(JobScheduler* scheduler, uint32_t slot, DirectoryHandles* handles,
                  const char* key) {
  uint64_t time = 0;
  int error = 0;
  const FileState state = handles->read(key, &time, &error);
  scheduler->slot_time[slot] = state == FileState::PRESENT ? time : static_cast<uint64_t>(error);
  // Only the worker that has this slot's job touches the slot until the walk waits for it.
  uint8_t& slot_state = scheduler->slot_state[slot];
  slot_state = static_cast<uint8_t>((slot_state & SLOT_LINKED) | SLOT_READ | static_cast<uint8_t>(state));
}

// The files of a job that are read once: unproduced inputs for their first reader, and the
// outputs when the job may be up to date.
void read_job_files(JobScheduler* scheduler, Job* job, DirectoryHandles* handles) {
  const uint32_t inputs = input_count(job);
  for (uint32_t i = 0; i < inputs; ++i) {
    const uint32_t slot = job->first_key + i;
    if ((scheduler->slot_state[slot] & SLOT_LINKED) != 0) continue;
    const FileNode& file = scheduler->nodes[scheduler->slot_node[slot]];
    if (file.first_reader == slot) store_result(scheduler, slot, handles, file.key());
  }
  if ((job->flags & JOB_CHECK_UP_TO_DATE) == 0) return;
  for (uint32_t k = 0; k < output_count(job); ++k) {
    const uint32_t slot = job->first_key + inputs + k;
    store_result(scheduler, slot, handles, scheduler->nodes[scheduler->slot_node[slot]].key());
  }
}

// Asks for the cache lines of `job` that reading its files looks at.
void prefetch_job(const Job* job) {
  const char* record = reinterpret_cast<const char*>(job);
  __builtin_prefetch(record);
  __builtin_prefetch(record + 64);
}

// A directory holding this many of a chunk's made inputs is listed: one listing costs about
// as much as three status calls.
constexpr uint32_t LISTED_FROM = 4;
// How far ahead the count goes: an input further on does not make a listing worth it.
constexpr uint32_t LOOK_AHEAD = 16;

// The length of the directory part of `key` ("" for a file of the current directory).
size_t directory_length(const char* key) {
  const char* slash = std::strrchr(key, '/');
  return slash != nullptr ? static_cast<size_t>(slash - key) : 0;
}

// The inputs of the jobs [unit, end) that other jobs make, in order, from input `input` of
// `unit` on, for the jobs whose outputs may be up to date.
struct MadeInputs {
  JobScheduler* scheduler;
  size_t unit;
  size_t end;
  uint32_t input;

  // The next such input's slot, or NO_SLOT past the last.
  uint32_t next() {
    for (; unit < end; ++unit, input = 0) {
      const Job* job = scheduler->prepared_jobs[unit];
      if ((job->flags & JOB_CHECK_UP_TO_DATE) == 0) continue;
      while (input < input_count(job)) {
        const uint32_t slot = job->first_key + input++;
        if ((scheduler->slot_state[slot] & SLOT_LINKED) != 0) return slot;
      }
    }
    return NO_SLOT;
  }
};

// Whether the made inputs from `ahead` on name at least LISTED_FROM - 1 more files in the
// directory of `key` within the next LOOK_AHEAD.
bool many_in_directory(const JobScheduler* scheduler, MadeInputs ahead, const char* key) {
  const size_t length = directory_length(key);
  uint32_t found = 1;
  for (uint32_t looked = 0; looked < LOOK_AHEAD && found < LISTED_FROM; ++looked) {
    const uint32_t slot = ahead.next();
    if (slot == NO_SLOT) return false;
    const char* other = scheduler->nodes[scheduler->slot_node[slot]].key();
    found += directory_length(other) == length && std::memcmp(other, key, length) == 0;
  }
  return found >= LISTED_FROM;
}

// The second look at the inputs of the jobs [first, end) that other jobs make.
void read_made_inputs(JobScheduler* scheduler, size_t first, size_t end, DirectoryHandles* handles) {
  MadeInputs inputs{scheduler, first, end, 0};
  for (uint32_t slot = inputs.next(); slot != NO_SLOT; slot = inputs.next()) {
    const char* key = scheduler->nodes[scheduler->slot_node[slot]].key();
    uint8_t& slot_state = scheduler->slot_state[slot];
    if (handles->listed(key, [&] { return many_in_directory(scheduler, inputs, key); })) {
      slot_state = static_cast<uint8_t>(SLOT_LINKED | SLOT_READ | SLOT_LISTED |
                                        static_cast<uint8_t>(FileState::PRESENT));
    } else {
      store_result(scheduler, slot, handles, key);
    }
  }
}

// How many jobs ahead a worker asks for the job records it reads next: they were last touched
// while the graph was built, long out of the cache, and the status calls between give the
// memory time to answer.
constexpr size_t PREFETCHED_JOBS = 4;

void read_files(void* context, size_t first, size_t end, DirectoryHandles* handles) {
  JobScheduler* scheduler = static_cast<CheckFiles*>(context)->scheduler;
  for (size_t unit = first; unit < std::min(end, first + PREFETCHED_JOBS); ++unit) {
    prefetch_job(scheduler->prepared_jobs[unit]);
  }
  for (size_t unit = first; unit < end; ++unit) {
    if (unit + PREFETCHED_JOBS < end) prefetch_job(scheduler->prepared_jobs[unit + PREFETCHED_JOBS]);
    read_job_files(scheduler, scheduler->prepared_jobs[unit], handles);
  }
  read_made_inputs(scheduler, first, end, handles);
  handles->end_batch();
}

// The result read ahead for `slot`, as read_file_time gives it.
FileState read_result(const JobScheduler* scheduler, uint32_t slot, uint64_t* time, int* error) {
  const auto state = static_cast<FileState>(scheduler->slot_state[slot] & SLOT_FILE_STATE);
  if (state == FileState::PRESENT) {
    *time = scheduler->slot_time[slot];
  } else {
    *error = static_cast<int>(scheduler->slot_time[slot]);
  }
  return state;
}

void raise_newest_input(Job* job, uint64_t time) {
  if (time > static_cast<uint64_t>(job->newest_input_time)) {
    job->newest_input_time = static_cast<int64_t>(time);
  }
}

// Appends one "missing" line to `lines`, each after the first on a line of its own.
bool append_missing(TextBuffer* lines, const char* key, const Job* first_reader) {
  char* line = format_owned("The file {0} needed by {1} is missing",
                            {text_arg(key), text_arg(first_reader->name)});
  const bool appended = line != nullptr && (lines->length == 0 || lines->append("\n")) &&
                        lines->append(line);
  std::free(line);
  return appended;
}

// Stores the time of every file that no job makes, or collects the ones that are missing.
bool check_unproduced_inputs(CheckFiles* check) {
  JobScheduler* scheduler = check->scheduler;
  TextBuffer missing;
  for (uint32_t node = 0; node < scheduler->nodes.size(); ++node) {
    const FileNode& entry = scheduler->nodes[node];
    if (entry.state != NODE_UNPRODUCED) continue;
    check->workers.wait_for(scheduler->slot_job[entry.first_reader]);
    uint64_t time = 0;
    int error = 0;
    FileState state = read_result(scheduler, entry.first_reader, &time, &error);
    if (state == FileState::PRESENT && time == 0) state = FileState::MISSING;
    if (state == FileState::FAILED) {
      const int32_t number = error;
      return scheduler_fail_format(scheduler, "Cannot check if {0} exists, error {1}",
                                   {text_arg(entry.key()), int32_arg(number)});
    }
    if (state == FileState::MISSING) {
      scheduler->flags |= SCHEDULER_FILES_MISSING;
      if (!append_missing(&missing, entry.key(),
                          scheduler->prepared_jobs[scheduler->slot_job[entry.first_reader]])) {
        return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
      }
      continue;
    }
    for (uint32_t slot = entry.first_reader; slot != NO_SLOT; slot = scheduler->slot_next[slot]) {
      scheduler->slot_time[slot] = time;
      raise_newest_input(scheduler->prepared_jobs[scheduler->slot_job[slot]], time);
    }
  }
  if ((scheduler->flags & SCHEDULER_FILES_MISSING) == 0) return true;
  return scheduler_fail_format(scheduler, "{0}", {text_arg(missing.data)});
}

// Nothing ready while jobs wait: they wait for each other.
bool report_cycle(JobScheduler* scheduler) {
  TextBuffer text;
  if (!text.append(CANNOT_RUN)) return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  for (const Job* job = scheduler->waiting_head; job != nullptr; job = job->next) {
    if (!text.append("\n") || !text.append(job->name)) return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  }
  return scheduler_fail_format(scheduler, "{0}", {text_arg(text.data)});
}

// The times of a job's inputs that were made by producers found up to date.
bool read_released_inputs(JobScheduler* scheduler, Job* job) {
  for (uint32_t i = 0; i < input_count(job); ++i) {
    uint64_t& slot = scheduler->slot_time[job->first_key + i];
    if ((scheduler->slot_state[job->first_key + i] & SLOT_LINKED) != 0) {
      const char* key = added_file_key(scheduler, job, i);
      uint64_t time = 0;
      int error = 0;
      FileState state = read_result(scheduler, job->first_key + i, &time, &error);
      if ((scheduler->slot_state[job->first_key + i] & SLOT_LISTED) != 0) {
        // Still there when its directory was listed: as new as its maker found it.
        time = scheduler->slot_time[scheduler->nodes[scheduler->slot_node[job->first_key + i]].maker];
      }
      if (state != FileState::PRESENT || time == 0) {
        const int32_t number = state == FileState::PRESENT ? ENOENT : error;
        return scheduler_fail_format(scheduler,
                                     "The input file {0} cannot be used after scheduling, error {1}",
                                     {text_arg(key), int32_arg(number)});
      }
      slot = time;
    }
    raise_newest_input(job, slot);
  }
  return true;
}

// Sets `up_to_date` unless an output is older than the newest input. Stops at the first such.
bool compare_outputs(JobScheduler* scheduler, Job* job, bool* up_to_date) {
  const uint64_t newest = static_cast<uint64_t>(job->newest_input_time);
  for (uint32_t k = 0; k < output_count(job); ++k) {
    uint64_t& slot = scheduler->slot_time[job->first_key + input_count(job) + k];
    {
      const char* key = added_file_key(scheduler, job, input_count(job) + k);
      uint64_t time = 0;
      int error = 0;
      const FileState state =
          read_result(scheduler, job->first_key + input_count(job) + k, &time, &error);
      if (state == FileState::FAILED) {
        const int32_t number = error;
        return scheduler_fail_format(scheduler,
                                     "The output file {0} cannot be used during scheduling, error {1}",
                                     {text_arg(key), int32_arg(number)});
      }
      slot = state == FileState::PRESENT ? time : 0;
    }
    if (slot < newest) {
      *up_to_date = false;
      return true;
    }
  }
  *up_to_date = true;
  return true;
}

// Lets the readers of an up-to-date job's outputs go; they join the end of the ready queue.
bool release_outputs(JobScheduler* scheduler, const Job* job) {
  for (uint32_t k = 0; k < output_count(job); ++k) {
    scheduler_release_node(scheduler, scheduler->slot_node[job->first_key + input_count(job) + k]);
  }
  return true;
}

// Walks the ready queue, jobs released on the way included, and takes out the up-to-date ones.
bool remove_up_to_date_jobs(CheckFiles* check) {
  JobScheduler* scheduler = check->scheduler;
  Job* job = scheduler->ready_head;
  while (job != nullptr) {
    bool up_to_date = false;
    if ((job->flags & JOB_CHECK_UP_TO_DATE) != 0) {
      check->workers.wait_for(job->scheduled_index);
      if (!read_released_inputs(scheduler, job) || !compare_outputs(scheduler, job, &up_to_date)) {
        return false;
      }
    }
    if (up_to_date && !release_outputs(scheduler, job)) return false;
    Job* next = job->next;
    if (up_to_date) {
      ready_unlink(scheduler, job);
      job->queue_state = QUEUE_NONE;
      job->flags |= JOB_UP_TO_DATE;
    }
    job = next;
  }
  return true;
}

}  // namespace

namespace {

bool check_files_unguarded(JobScheduler* scheduler) {
  // Declared first so that the workers stop before anything they read is left.
  CheckFiles check{scheduler, {}};
  if (!check.workers.start(scheduler->prepared_jobs.size(), read_files, &check,
                           stat_worker_count())) {
    return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  }
  if (!check_unproduced_inputs(&check)) return false;
  if (scheduler->ready_head == nullptr && scheduler->waiting_head != nullptr) {
    return report_cycle(scheduler);
  }
  if (!remove_up_to_date_jobs(&check)) return false;
  // Jobs still waiting with nothing left to run wait for each other behind up-to-date jobs:
  // they would never run, and the build must not pass for done.
  if (scheduler->ready_head == nullptr && scheduler->waiting_head != nullptr) {
    return report_cycle(scheduler);
  }
  scheduler->flags &= ~SCHEDULER_PRODUCED_READY;
  return true;
}

}  // namespace

bool scheduler_check_files(JobScheduler* scheduler) {
  // As scheduler_start: a shortage thrown by a container becomes the scheduler's text.
  try {
    return check_files_unguarded(scheduler);
  } catch (const std::bad_alloc&) {
    return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  }
}

}  // namespace quorl
