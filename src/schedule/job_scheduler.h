// The job graph: which jobs of a script run, in which order, and which wait for which.
#pragma once

#include <cstdint>
#include <vector>

#include "schedule/file_key.h"
#include "schedule/file_nodes.h"
#include "script/named_blocks.h"
#include "text/error_text.h"

namespace quorl {

struct Job;
struct Project;
struct Script;

// Scheduler flags.
constexpr uint32_t SCHEDULER_CHECK_UP_TO_DATE = 0x01;
constexpr uint32_t SCHEDULER_UNPRODUCED_READY = 0x04;
constexpr uint32_t SCHEDULER_PRODUCED_READY = 0x08;
constexpr uint32_t SCHEDULER_LINKED_READY = 0x10;
constexpr uint32_t SCHEDULER_FILES_MISSING = 0x20;
constexpr uint32_t SCHEDULER_JOB_FAILED = 0x40;     // a job failed or could not be placed

// A job's place in the scheduler's queues (`Job::queue_state`).
constexpr uint32_t QUEUE_NONE = 0;
constexpr uint32_t QUEUE_STARTED = 1;  // handed to a connection
constexpr uint32_t QUEUE_READY = 2;
constexpr uint32_t QUEUE_WAITING = 3;

/// The job graph over file keys (paths relative to the current directory), the ready queue and
/// the waiting list. Jobs on the ready queue have all their producers satisfied.
///
/// Each file of each added job is a slot, numbered from the job's `first_key`: its inputs, then
/// its outputs. Each file is one node, which holds its maker's slot and its readers' slots.
struct JobScheduler {
  Job* ready_head = nullptr;  // FIFO through the jobs' own links; QUEUE_READY
  Job* ready_tail = nullptr;
  Job* waiting_head = nullptr;  // newest first; QUEUE_WAITING
  std::vector<Job*> prepared_jobs;  // owned: taken out of the script when prepared
  FileNodes nodes;                  // every file, in the order the script first needed it
  ErrorText error_text{};           // why the last operation failed
  TextBuffer scratch;               // every key is rendered here before a look-up
  uint32_t flags = 0;               // SCHEDULER_
  FileKeys file_keys;
  // Per slot: its file's node, its job (in `prepared_jobs`), the next reader of the same file,
  // SLOT_LINKED when a job makes the file and the file check's result, and the file's time.
  std::vector<uint32_t> slot_node;
  std::vector<uint32_t> slot_job;
  std::vector<uint32_t> slot_next;
  std::vector<uint8_t> slot_state;
  std::vector<uint64_t> slot_time;
};

// `JobScheduler::slot_state`.
constexpr uint8_t SLOT_LINKED = 0x80;  // an input that another job makes
constexpr uint8_t SLOT_READ = 0x40;    // the file check has read the file; the state is below
constexpr uint8_t SLOT_LISTED = 0x20;  // present by a listing: the time is its maker's output's
constexpr uint8_t SLOT_FILE_STATE = 0x03;  // a FileState

/// Creates the maps, resolves `target` (a job or project in `named_blocks`; "main" when null)
/// and adds the jobs it reaches. Each job is prepared and taken out of `named_blocks` (those
/// prepared also when scheduling fails). A job named as the target always runs;
/// `check_up_to_date` lets the others be skipped when their outputs are newer than their inputs. Files are named relative to `current_directory`.
/// False with the reason in `error_text`.
[[nodiscard]] bool scheduler_start(JobScheduler* scheduler, const char* target,
                                   NamedBlocks* named_blocks, bool check_up_to_date,
                                   const char* current_directory);

/// Adds the build entries, then the test entries (never skipped) of `project`, depth first.
[[nodiscard]] bool schedule_project(JobScheduler* scheduler, Project* project);

/// Links a prepared job to its producers and consumers and queues it (ready or waiting).
[[nodiscard]] bool add_job(JobScheduler* scheduler, Job* job);

/// A job that had not started when the build ended: still ready (`waits_for` null), or waiting
/// for a file that no job made (`waits_for` names its maker when there is one).
struct WaitingJob {
  const Job* job;
  const Job* waits_for;
  bool ready;
};
/// The jobs still ready or waiting, in the order they were scheduled.
std::vector<WaitingJob> scheduler_waiting_jobs(const JobScheduler* scheduler);

/// Checks for missing inputs and cycles, and removes the jobs whose outputs are up to date
/// (releasing their consumers). Afterwards the ready queue holds the jobs to start; empty means
/// that all output is already made. False with the reason in `error_text`.
[[nodiscard]] bool scheduler_check_files(JobScheduler* scheduler);

/// Releases the jobs waiting for the file `key` (now in place). Always true.
bool scheduler_release_output(JobScheduler* scheduler, const char* key);

/// scheduler_release_output for the file of `node`.
void scheduler_release_node(JobScheduler* scheduler, uint32_t node);

/// Renders the key of `path`, one of `job`'s prepared files, into the scratch buffer; null
/// when memory is short. The output transfer names arrived outputs with it.
const char* scheduler_file_key(JobScheduler* scheduler, const Job* job, const SegmentedPath* path);

/// The stored key of time slot `slot` of an added job (its inputs, then its outputs).
const char* added_file_key(const JobScheduler* scheduler, const Job* job, uint32_t slot);

/// Destroys every prepared job, the maps that exist and the owned texts.
void scheduler_destroy(JobScheduler* scheduler);

/// Like scheduler_destroy for a process that ends right after: the prepared jobs are not freed
/// one by one but stay allocated, and reachable, until the process exits.
void scheduler_release_at_exit(JobScheduler* scheduler);

}  // namespace quorl
