#include "schedule/job_scheduler.h"

#include <cstdlib>
#include <new>
#include <string_view>
#include <unordered_set>

#include "schedule/job_queues.h"
#include "script/job_block.h"
#include "script/job_prepare.h"
#include "script/project_block.h"
#include "text/message.h"

namespace quorl {
namespace {

constexpr const char* DEFAULT_TARGET = "main";
constexpr const char* UNEXPECTED_QUEUE = "INTERNAL ERROR: Unexpected queue membership (16291)";

constexpr uint32_t ALL_MAPS_READY =
    SCHEDULER_UNPRODUCED_READY | SCHEDULER_PRODUCED_READY | SCHEDULER_LINKED_READY;

Job* slot_job(const JobScheduler* scheduler, uint32_t slot) {
  return scheduler->prepared_jobs[scheduler->slot_job[slot]];
}

uint32_t input_count(const Job* job) {
  return job->inputs.count;
}
uint32_t output_count(const Job* job) {
  return job->outputs.count;
}

// Prepares `job` and takes it over from the script (out of the script's index once scheduling
// ends: nothing looks a job up by name meanwhile).
bool prepare(JobScheduler* scheduler, Job* job) {
  ErrorText error{};
  if (!prepare_job(job, &error)) {
    scheduler_fail_format(scheduler, "Cannot prepare job {0}, {1}",
                          {text_arg(job->name), text_arg(error.text != nullptr ? error.text : "")});
    error_text_clear(&error);
    return false;
  }
  job->scheduled_index = static_cast<uint32_t>(scheduler->prepared_jobs.size());
  scheduler->prepared_jobs.push_back(job);
  return true;
}

bool schedule_job(JobScheduler* scheduler, Job* job) {
  if ((job->flags & JOB_SCHEDULED) != 0) return true;
  return prepare(scheduler, job) && add_job(scheduler, job);
}

// Whether `record` is one of the scheduler's prepared jobs.
bool is_prepared(const BlockRecord* record, const void* context) {
  if (record->kind != BLOCK_JOB) return false;
  const auto* scheduler = static_cast<const JobScheduler*>(context);
  const auto* job = reinterpret_cast<const Job*>(record);
  return job->scheduled_index < scheduler->prepared_jobs.size() &&
         scheduler->prepared_jobs[job->scheduled_index] == job;
}

// Appends input `slot` to the readers of `node`, after those added before.
void add_reader(JobScheduler* scheduler, uint32_t node, uint32_t slot) {
  FileNode& file = scheduler->nodes[node];
  scheduler->slot_next[slot] = NO_SLOT;
  (file.last_reader != NO_SLOT ? scheduler->slot_next[file.last_reader] : file.first_reader) = slot;
  file.last_reader = slot;
}

// A new node for the kept text `key`.
bool add_node(JobScheduler* scheduler, FileTextId key, uint32_t state, uint32_t* node) {
  if (!scheduler->nodes.add(key, state, node)) return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  return true;
}

// The readers that waited for a file nobody made now wait for its new maker.
bool link_waiting_readers(JobScheduler* scheduler, uint32_t node) {
  for (uint32_t slot = scheduler->nodes[node].first_reader; slot != NO_SLOT;
       slot = scheduler->slot_next[slot]) {
    Job* reader = slot_job(scheduler, slot);
    scheduler->slot_state[slot] = SLOT_LINKED;
    if (reader->queue_state == QUEUE_READY) {
      ready_unlink(scheduler, reader);
      waiting_push(scheduler, reader);
      reader->pending_producers = 1;
    } else if (reader->queue_state == QUEUE_WAITING) {
      ++reader->pending_producers;
    } else {
      return scheduler_fail(scheduler, UNEXPECTED_QUEUE);
    }
  }
  return true;
}

// The kept text of the key of `entry`: the entry's own text when that is the key, else the key
// rendered into the scratch buffer and kept (once for the process: it is mostly the text of
// other entries that name the file). 0 when memory is short.
FileTextId key_of(JobScheduler* scheduler, const Job* job, const FileEntry& entry) {
  if (scheduler->file_keys.is_own_key(job->root, entry)) return entry.text_id;
  try {
    if (!scheduler->file_keys.render(job->root, entry, &scheduler->scratch)) return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const std::string_view text(scheduler->scratch.data, scheduler->scratch.length);
  if (text == std::string_view(entry.text(), entry.length())) return entry.text_id;
  return file_text_keep(text.data(), static_cast<uint32_t>(text.size()));
}

bool add_output(JobScheduler* scheduler, Job* job, uint32_t k) {
  const FileTextId key = key_of(scheduler, job, job->outputs.entries[k]);
  if (key == 0) return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  const uint32_t slot = job->first_key + input_count(job) + k;
  uint32_t node = scheduler->nodes.find(key);
  if (node == NO_NODE) {
    if (!add_node(scheduler, key, NODE_PRODUCED, &node)) return false;
    scheduler->nodes[node].maker = slot;
    scheduler->slot_node[slot] = node;
    return true;
  }
  FileNode& file = scheduler->nodes[node];
  if (file.maker != NO_SLOT) {
    return scheduler_fail_format(scheduler, "The jobs {0} and {1} both create {2}",
                                 {text_arg(slot_job(scheduler, file.maker)->name), text_arg(job->name),
                                  text_arg(file_text_data(key))});
  }
  file.maker = slot;
  scheduler->slot_node[slot] = node;
  // Only a file that was read so far can be known without a maker.
  file.state = NODE_LINKED;
  return link_waiting_readers(scheduler, node);
}

bool add_input(JobScheduler* scheduler, Job* job, uint32_t i) {
  const FileTextId key = key_of(scheduler, job, job->inputs.entries[i]);
  if (key == 0) return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  const uint32_t slot = job->first_key + i;
  uint32_t node = scheduler->nodes.find(key);
  if (node == NO_NODE && !add_node(scheduler, key, NODE_UNPRODUCED, &node)) return false;
  scheduler->slot_node[slot] = node;
  add_reader(scheduler, node, slot);
  FileNode& file = scheduler->nodes[node];
  if (file.state == NODE_UNPRODUCED) return true;
  file.state = NODE_LINKED;
  scheduler->slot_state[slot] = SLOT_LINKED;
  ++job->pending_producers;
  job->queue_state = QUEUE_WAITING;
  return true;
}

// One project being walked: which list, where in it, and the up-to-date setting to restore.
struct ProjectWalk {
  Project* project;
  BlockRecord** at;
  bool tests;
  bool check_up_to_date;
};

ProjectWalk start_walk(const JobScheduler* scheduler, Project* project) {
  return {project, project->build_list.begin, false,
          (scheduler->flags & SCHEDULER_CHECK_UP_TO_DATE) != 0};
}

// Room for every job the script defines and all their files: the graph's arrays are sized
// once rather than grown and copied again and again. What a smaller target leaves unused is
// never touched, so it takes address space only.
bool reserve_for_all_jobs(JobScheduler* scheduler, const NamedBlocks* named_blocks) {
  size_t jobs = 0;
  size_t slots = 0;
  for (const BlockRecord* record : named_blocks_records(named_blocks)) {
    if (record == nullptr || record->kind != BLOCK_JOB) continue;
    const auto* job = reinterpret_cast<const Job*>(record);
    ++jobs;
    slots += job->inputs.count + job->outputs.count;
  }
  scheduler->prepared_jobs.reserve(jobs);
  scheduler->slot_node.reserve(slots);
  scheduler->slot_job.reserve(slots);
  scheduler->slot_next.reserve(slots);
  scheduler->slot_state.reserve(slots);
  scheduler->slot_time.reserve(slots);
  return scheduler->nodes.reserve(slots);
}

}  // namespace

namespace {

bool scheduler_start_unguarded(JobScheduler* scheduler, const char* target,
                               NamedBlocks* named_blocks, bool check_up_to_date,
                               const char* current_directory) {
  scheduler->flags = 0;
  error_text_clear(&scheduler->error_text);
  scheduler->ready_head = scheduler->ready_tail = scheduler->waiting_head = nullptr;
  scheduler->prepared_jobs.clear();
  scheduler->slot_node.clear();
  scheduler->slot_job.clear();
  scheduler->slot_next.clear();
  scheduler->slot_state.clear();
  scheduler->slot_time.clear();
  scheduler->flags |= ALL_MAPS_READY;
  if (check_up_to_date) scheduler->flags |= SCHEDULER_CHECK_UP_TO_DATE;
  if (!scheduler->file_keys.init(current_directory) || !scheduler->scratch.clear()) {
    return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  }
  if (!reserve_for_all_jobs(scheduler, named_blocks)) return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  const char* name = target != nullptr ? target : DEFAULT_TARGET;
  BlockRecord* record = named_blocks_find(named_blocks, name);
  if (record == nullptr) {
    return scheduler_fail_format(scheduler, "The job {0} cannot be found", {text_arg(name)});
  }
  if (record->kind == BLOCK_JOB) {
    scheduler->flags &= ~SCHEDULER_CHECK_UP_TO_DATE;
    return schedule_job(scheduler, reinterpret_cast<Job*>(record));
  }
  if (record->kind != BLOCK_PROJECT) {
    return scheduler_fail_format(scheduler, "{0} is not a job or project", {text_arg(name)});
  }
  if (!schedule_project(scheduler, reinterpret_cast<Project*>(record))) return false;
  if (scheduler->prepared_jobs.empty()) {
    // Nothing to build is almost always a slip in the script (a job never listed); saying so
    // beats reporting a finished build that did nothing.
    return scheduler_fail_format(scheduler, "The project {0} has no jobs to build or test",
                                 {text_arg(name)});
  }
  return true;
}

}  // namespace

bool scheduler_start(JobScheduler* scheduler, const char* target, NamedBlocks* named_blocks,
                     bool check_up_to_date, const char* current_directory) {
  // The graph's containers report a shortage by throwing; it ends here, as the scheduler's
  // text for every other shortage.
  bool started;
  try {
    started = scheduler_start_unguarded(scheduler, target, named_blocks, check_up_to_date,
                                        current_directory);
  } catch (const std::bad_alloc&) {
    started = scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  }
  // The jobs prepared are the scheduler's now, whether or not scheduling ended well.
  named_blocks_remove_if(named_blocks, is_prepared, scheduler);
  return started;
}

bool schedule_project(JobScheduler* scheduler, Project* project) {
  // Walked with a stack of our own: projects may nest as deep as a script is long. A project
  // met again adds nothing (its jobs are all scheduled), so it is walked only once.
  std::vector<ProjectWalk> stack{start_walk(scheduler, project)};
  std::unordered_set<const Project*> walked{project};
  while (!stack.empty()) {
    ProjectWalk& walk = stack.back();
    const BlockList& list = walk.tests ? walk.project->test_list : walk.project->build_list;
    if (walk.at == list.end) {
      if (!walk.tests) {
        // Tests always run, and so does everything reached through them.
        walk.tests = true;
        walk.at = walk.project->test_list.begin;
        scheduler->flags &= ~SCHEDULER_CHECK_UP_TO_DATE;
        continue;
      }
      if (walk.check_up_to_date) scheduler->flags |= SCHEDULER_CHECK_UP_TO_DATE;
      stack.pop_back();
      continue;
    }
    BlockRecord* record = *walk.at++;
    if (record->kind == BLOCK_JOB) {
      if (!schedule_job(scheduler, reinterpret_cast<Job*>(record))) return false;
    } else if (record->kind == BLOCK_PROJECT) {
      auto* inner = reinterpret_cast<Project*>(record);
      if (walked.insert(inner).second) stack.push_back(start_walk(scheduler, inner));
    }
  }
  return true;
}

bool add_job(JobScheduler* scheduler, Job* job) {
  if ((job->flags & JOB_SCHEDULED) != 0) return true;
  job->flags |= JOB_SCHEDULED;
  job->queue_state = QUEUE_READY;
  job->pending_producers = 0;
  if ((scheduler->flags & SCHEDULER_CHECK_UP_TO_DATE) != 0) {
    job->flags |= JOB_CHECK_UP_TO_DATE;
  } else {
    job->flags &= ~JOB_CHECK_UP_TO_DATE;
  }
  const uint32_t outputs = output_count(job);
  const uint32_t inputs = input_count(job);
  const size_t first = scheduler->slot_node.size();
  if (first + inputs + outputs >= NO_SLOT) return scheduler_fail(scheduler, SCHEDULER_NO_MEMORY);
  job->first_key = static_cast<uint32_t>(first);
  scheduler->slot_node.resize(first + inputs + outputs, NO_NODE);
  scheduler->slot_job.resize(first + inputs + outputs, job->scheduled_index);
  scheduler->slot_next.resize(first + inputs + outputs, NO_SLOT);
  scheduler->slot_state.resize(first + inputs + outputs);
  scheduler->slot_time.resize(first + inputs + outputs);
  for (uint32_t k = 0; k < outputs; ++k) {
    if (!add_output(scheduler, job, k)) return false;
  }
  for (uint32_t i = 0; i < inputs; ++i) {
    if (!add_input(scheduler, job, i)) return false;
  }
  if (job->queue_state == QUEUE_WAITING) {
    waiting_push(scheduler, job);
  } else {
    ready_append(scheduler, job);
  }
  // Without inputs or outputs there is nothing to compare: such a job always runs.
  if (inputs == 0 || outputs == 0) job->flags &= ~JOB_CHECK_UP_TO_DATE;
  return true;
}

std::vector<WaitingJob> scheduler_waiting_jobs(const JobScheduler* scheduler) {
  std::vector<WaitingJob> waiting;
  for (const Job* job : scheduler->prepared_jobs) {
    if (job == nullptr) continue;
    if (job->queue_state == QUEUE_READY) {
      waiting.push_back({job, nullptr, true});
      continue;
    }
    if (job->queue_state != QUEUE_WAITING) continue;
    const Job* producer = nullptr;
    for (uint32_t i = 0; i < input_count(job) && producer == nullptr; ++i) {
      const uint32_t node = scheduler->slot_node[job->first_key + i];
      if (node == NO_NODE) continue;
      const FileNode& file = scheduler->nodes[node];
      if (file.state == NODE_LINKED && file.maker != NO_SLOT) {
        producer = slot_job(scheduler, file.maker);
      }
    }
    waiting.push_back({job, producer, false});
  }
  return waiting;
}

void scheduler_release_node(JobScheduler* scheduler, uint32_t node) {
  FileNode& file = scheduler->nodes[node];
  if (file.state != NODE_LINKED) return;
  file.state = NODE_RELEASED;
  for (uint32_t slot = file.first_reader; slot != NO_SLOT; slot = scheduler->slot_next[slot]) {
    Job* reader = slot_job(scheduler, slot);
    if (--reader->pending_producers != 0) continue;
    waiting_unlink(scheduler, reader);
    if ((reader->flags & JOB_UP_TO_DATE) == 0) ready_append(scheduler, reader);
  }
}

bool scheduler_release_output(JobScheduler* scheduler, const char* key) {
  const uint32_t node = scheduler->nodes.find_text(key);
  if (node != NO_NODE) scheduler_release_node(scheduler, node);
  return true;
}

const char* added_file_key(const JobScheduler* scheduler, const Job* job, uint32_t slot) {
  return scheduler->nodes[scheduler->slot_node[job->first_key + slot]].key();
}

const char* scheduler_file_key(JobScheduler* scheduler, const Job* job, const SegmentedPath* path) {
  try {
    if (!scheduler->file_keys.render(job->root, path, &scheduler->scratch)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return scheduler->scratch.data;
}

void scheduler_release_at_exit(JobScheduler* scheduler) {
  // Freeing a hundred thousand jobs piece by piece touches every page they live in once more,
  // only for the process to hand the pages back anyway. A global keeps them reachable, so a
  // leak checker at exit sees memory in use rather than memory lost.
  static std::vector<Job*>* kept_jobs = nullptr;
  if (kept_jobs == nullptr) kept_jobs = new (std::nothrow) std::vector<Job*>;
  if (kept_jobs != nullptr && kept_jobs->empty()) {
    kept_jobs->swap(scheduler->prepared_jobs);
  }
  scheduler_destroy(scheduler);
}

void scheduler_destroy(JobScheduler* scheduler) {
  for (Job* job : scheduler->prepared_jobs) {
    char* name = job->name;
    destroy_job(job);
    std::free(name);
  }
  scheduler->prepared_jobs.clear();
  scheduler->prepared_jobs.shrink_to_fit();
  scheduler->nodes.clear();
  scheduler->flags &= ~ALL_MAPS_READY;
  error_text_clear(&scheduler->error_text);
  scheduler->ready_head = scheduler->ready_tail = scheduler->waiting_head = nullptr;
  for (auto* slots : {&scheduler->slot_node, &scheduler->slot_job, &scheduler->slot_next}) {
    slots->clear();
    slots->shrink_to_fit();
  }
  scheduler->slot_state.clear();
  scheduler->slot_state.shrink_to_fit();
  scheduler->slot_time.clear();
  scheduler->slot_time.shrink_to_fit();
  std::free(scheduler->scratch.data);
  scheduler->scratch.data = nullptr;
  scheduler->scratch.length = scheduler->scratch.capacity = 0;
}

}  // namespace quorl
