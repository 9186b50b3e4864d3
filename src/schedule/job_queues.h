// The ready queue and the waiting list, threaded through the jobs' own links.
#pragma once

#include <initializer_list>

#include "schedule/job_scheduler.h"
#include "text/format.h"

namespace quorl {

/// Appends `job` to the ready queue and marks it ready.
void ready_append(JobScheduler* scheduler, Job* job);
/// Takes `job` out of the ready queue.
void ready_unlink(JobScheduler* scheduler, Job* job);
/// Pushes `job` at the head of the waiting list and marks it waiting.
void waiting_push(JobScheduler* scheduler, Job* job);
/// Takes `job` out of the waiting list.
void waiting_unlink(JobScheduler* scheduler, Job* job);

/// Sets a fixed failure text. Always false, for `return scheduler_fail(...)`.
bool scheduler_fail(JobScheduler* scheduler, const char* text);
/// Sets a formatted failure text ("Insufficient memory for the job scheduler" when it cannot
/// be allocated). Always false.
bool scheduler_fail_format(JobScheduler* scheduler, const char* format,
                           std::initializer_list<FormatArg> args);

/// The failure text when memory is short.
inline constexpr const char* SCHEDULER_NO_MEMORY = "Insufficient memory for the job scheduler";

}  // namespace quorl
