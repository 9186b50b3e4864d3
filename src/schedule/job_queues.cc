/*
 * Keeps two lists threaded through each job's own previous and next links: the ready queue, doubly
 * linked with a head and a tail so jobs leave it first in, first out, and the waiting list, pushed
 * at its head with no tail kept. Both lists share the same two links, so a job can be on only one
 * of them at a time.
 */
#include "schedule/job_queues.h"

#include "script/job_block.h"
#include "text/message.h"

namespace quorl {

void ready_append(JobScheduler* scheduler, Job* job) {
  job->queue_state = QUEUE_READY;
  job->next = nullptr;
  job->previous = scheduler->ready_tail;
  (scheduler->ready_tail != nullptr ? scheduler->ready_tail->next : scheduler->ready_head) = job;
  scheduler->ready_tail = job;
}

// Leaves queue_state as it was; the caller sets it again by appending or pushing the job somewhere
// else.
void ready_unlink(JobScheduler* scheduler, Job* job) {
  (job->previous != nullptr ? job->previous->next : scheduler->ready_head) = job->next;
  (job->next != nullptr ? job->next->previous : scheduler->ready_tail) = job->previous;
  job->previous = job->next = nullptr;
}

void waiting_push(JobScheduler* scheduler, Job* job) {
  job->queue_state = QUEUE_WAITING;
  job->previous = nullptr;
  job->next = scheduler->waiting_head;
  if (job->next != nullptr) job->next->previous = job;
  scheduler->waiting_head = job;
}

// With no tail to repair, removing the last job only leaves its predecessor's next link null.
void waiting_unlink(JobScheduler* scheduler, Job* job) {
  (job->previous != nullptr ? job->previous->next : scheduler->waiting_head) = job->next;
  if (job->next != nullptr) job->next->previous = job->previous;
  job->previous = job->next = nullptr;
}

bool scheduler_fail(JobScheduler* scheduler, const char* text) {
  return error_text_set(&scheduler->error_text, text);
}

bool scheduler_fail_format(JobScheduler* scheduler, const char* format,
                           std::initializer_list<FormatArg> args) {
  return error_text_format(&scheduler->error_text, SCHEDULER_NO_MEMORY, format, args);
}

}  // namespace quorl
