#include "client/command_phase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "client/client_state.h"
#include "client/input_transfer.h"
#include "client/job_phases.h"
#include "client/job_status.h"
#include "client/output_transfer.h"
#include "client/poll_response.h"
#include "display/job_line.h"
#include "protocol/statuses.h"
#include "runtime/monotonic_clock.h"
#include "script/command.h"
#include "script/job_block.h"
#include "text/message.h"

namespace quorl {

const char LONG_COMMAND_LINE[] =
    "***************** long command lines not implemented ********************\n";

namespace {

constexpr uint8_t ZERO_STATUS[4] = {};
constexpr uint8_t POLL_PLACEHOLDER[1] = {POLL_END};
constexpr uint32_t NO_MEMORY_ERROR = 12;
// How long a poll may be put off for a transfer's next request, since the last poll answer:
// a process that ends meanwhile is learnt of this late at most, as new work waits at most
// this long behind a poll that the machine holds.
constexpr int64_t POLL_PUT_OFF_LIMIT_NS = 100'000'000;
constexpr uint32_t INVALID_ARGUMENT_ERROR = 22;

bool wide(const Connection* connection) { return (connection->flags & CONN_WIDE) != 0; }

bool has(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

Flow start_output(ConnectionJob* job) {
  move_job(job, PHASE_OUTPUT_PENDING);
  if (has(job->connection->flags, CONN_BUSY)) return Flow::PENDING;
  return send_output_request(job);
}

Flow send_execute(ConnectionJob* job);

// Takes up the command at `command_index`, skipping commands whose enumerations execute
// nothing, and sends its first execution.
Flow take_up_command(ConnectionJob* job) {
  const std::span<const StepCommand> commands = job_commands(job->job);
  for (;;) {
    if (job->command_index >= commands.size()) return start_output(job);
    const StepCommand& command = commands[job->command_index];
    job->command = &command;
    job->command_flags = command.flags;
    if (executions_start(*job->job, command, &job->command_state->executions)) {
      return send_execute(job);
    }
    job->command_flags |= CJOB_COMMAND_DONE;
    const bool stop = has(job->flags, CJOB_FAILED) && has(command.flags, COMMAND_LAST_IN_BLOCK);
    if (stop || job->command_index + 1 >= commands.size()) return start_output(job);
    ++job->command_index;
  }
}

Flow fail_command(ConnectionJob* job, const char* text, uint32_t error_code) {
  client_set_message(job->connection->client, text);
  return fail_job(job, error_code);
}

Flow send_execute(ConnectionJob* job) {
  Connection* connection = job->connection;
  CommandState* state = job->command_state;
  const MachineTexts machine{wide(connection), first_separator(connection)};
  ExecuteRequest& request = state->request;
  switch (build_execute_request(*job->job, state->executions, machine, job->job_id, &request)) {
    case ExecuteBuild::INVALID_PATH:
      return fail_command(job, "A command argument expands to an invalid path", NO_MEMORY_ERROR);
    case ExecuteBuild::NO_VALUE:
      client_take_message(connection->client, format_owned("The command parameter {0} has no value",
                                                           {text_arg(request.missing)}));
      return fail_job(job, INVALID_ARGUMENT_ERROR);
    case ExecuteBuild::TOO_LONG:
      std::fputs(LONG_COMMAND_LINE, stderr);
      return connection_error(connection, "Connection to {0} timed out", 0);
    case ExecuteBuild::OK:
      break;
  }
  const auto length = static_cast<uint32_t>(request.payload.size());
  std::memcpy(request_payload(connection), request.payload.data(), length);
  // The log record ends the parameter list with an empty text.
  request.payload.insert(request.payload.end(), machine.wide ? 2 : 1, 0);
  if (!log_request(connection, request.payload, ZERO_STATUS)) return log_failure(connection);
  if (job->line != nullptr) {
    job_line_set_command(job->line, request.display.data(),
                         static_cast<uint32_t>(request.display.size()),
                         machine.wide ? CommandUnits::UTF16 : CommandUnits::BYTES,
                         CommandClock::RESTART);
  }
  move_job(job, PHASE_EXECUTING);
  return send_request(connection, job, length, on_execute_response);
}

// After a process failed or an execution was refused: the modifiers decide.
void apply_failure_rule(ConnectionJob* job) {
  const uint32_t flags = job->command_flags;
  job->flags &= ~(CJOB_RETURNED_ZERO | CJOB_PROCESS_FAILED | CJOB_STDOUT_ENDED | CJOB_STDERR_ENDED);
  if (has(flags, COMMAND_COMPLETE_WITH_ERROR) && !has(flags, COMMAND_LAST_IN_BLOCK)) {
    mark_job_failed(job);
    move_job(job, PHASE_NEXT_COMMAND);
  } else if (!has(flags, COMMAND_IGNORE_ERROR)) {
    // "break on error", "complete with error" on the block's last command, and a command
    // without any modifier.
    mark_job_failed(job);
    move_job(job, PHASE_OUTPUT_PENDING);
  } else {
    move_job(job, PHASE_NEXT_COMMAND);
  }
}

void apply_completion_rule(ConnectionJob* job) {
  constexpr uint32_t ENDED = CJOB_STDOUT_ENDED | CJOB_STDERR_ENDED;
  if ((job->flags & ENDED) != ENDED) return;
  if (has(job->flags, CJOB_RETURNED_ZERO)) {
    job->flags &= ~(ENDED | CJOB_RETURNED_ZERO);
    move_job(job, PHASE_NEXT_COMMAND);
  } else if (has(job->flags, CJOB_PROCESS_FAILED)) {
    apply_failure_rule(job);
  }
}

ConnectionJob* executing_job(Connection* connection, uint8_t job_id) {
  for (ConnectionJob* job = connection->lists[PHASE_EXECUTING].head; job != nullptr;
       job = job->next) {
    if (job->job_id == job_id) return job;
  }
  return nullptr;
}

Flow poll_corrupt(Connection* connection) {
  return protocol_error(connection, "Poll response from {0} corrupt");
}

// What the machine can take for this connection's jobs, for placement: the free capacity it
// reports plus the share of each job whose process it counted as running or waiting.
void note_load_capacity(Connection* connection, const PollItem& item) {
  int64_t executing = 0;
  for (const ConnectionJob* job = connection->lists[PHASE_EXECUTING].head; job != nullptr;
       job = job->next) {
    ++executing;
  }
  connection->load_capacity = poll_load_value(item) + executing * PLACEMENT_SHARE;
}

// A load report: news unless it leaves a deferred start waiting.
bool load_report_is_news(Connection* connection, const PollItem& item) {
  note_load_capacity(connection, item);
  ConnectionJob* deferred = connection->deferred_start;
  if (deferred == nullptr) return true;
  const uint32_t factor =
      deferred->job->concurrency_factor == 0 ? 256 : deferred->job->concurrency_factor;
  if (poll_load_value(item) < factor) return false;
  connection->deferred_start = nullptr;
  return true;
}

// A transfer that became ready while the poll was out: it goes now, not after the back-off.
bool transfer_waiting(const Connection* connection) {
  for (const ConnectionJob* job = connection->lists[PHASE_INPUT_ACTIVE].head; job != nullptr;
       job = job->next) {
    if (input_chunk_waiting(job)) return true;
  }
  for (const ConnectionJob* job = connection->lists[PHASE_OUTPUT_ACTIVE].head; job != nullptr;
       job = job->next) {
    if (output_chunk_wanted(job)) return true;
  }
  return false;
}

// A transfer whose next request is being made here (a chunk packed, a received chunk written):
// that request would wait behind a poll that the machine holds while processes run.
bool transfer_working(const Connection* connection) {
  for (const ConnectionJob* job = connection->lists[PHASE_INPUT_ACTIVE].head; job != nullptr;
       job = job->next) {
    if (input_chunk_in_making(job)) return true;
  }
  for (const ConnectionJob* job = connection->lists[PHASE_OUTPUT_ACTIVE].head; job != nullptr;
       job = job->next) {
    if (output_being_written(job)) return true;
  }
  return false;
}

int64_t now_or_zero() {
  int64_t now = 0;
  int error = 0;
  return monotonic_now(&now, &error) ? now : 0;
}

}  // namespace

void release_command_state(ConnectionJob* job) {
  delete job->command_state;
  job->command_state = nullptr;
}

// --- Step start ---

Flow on_step_start_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  JobAnswer answer;
  Flow flow = Flow::PENDING;
  if (!read_job_answer(connection, OP_STEP_START, "Step start response from {0} corrupt",
                       &answer, &flow)) {
    return flow;
  }
  // The answer is logged before it is judged, with what its status announces.
  const uint32_t status = answer.response.status;
  const std::span<const uint8_t> logged =
      status_has_error_code(OP_STEP_START, status) ? answer.payload : answer.payload.first(4);
  if (!log_job_answer(connection, logged, status_has_error_text(OP_STEP_START, status), &flow) ||
      !job_answer_valid(job, answer, true, &flow)) {
    return flow;
  }
  if (static_cast<StepStartStatus>(status) == StepStartStatus::STARTED) {
    move_job(job, PHASE_FIRST_COMMAND);
    return execute_first_command(job);
  }
  mark_job_failed(job);
  return end_job_now(job);
}

Flow send_step_start(ConnectionJob* job) {
  Connection* connection = job->connection;
  uint8_t* payload = request_payload(connection);
  payload[0] = OP_STEP_START;
  payload[1] = job->job_id;
  if (!log_request(connection, {payload, 2}, ZERO_STATUS)) return log_failure(connection);
  return send_request(connection, job, 2, on_step_start_response);
}

// --- Commands ---

Flow execute_first_command(ConnectionJob* job) {
  if (job->command_state == nullptr) {
    job->command_state = new (std::nothrow) CommandState;
    if (job->command_state == nullptr) {
      return fail_command(job, "Insufficient memory to execute command", NO_MEMORY_ERROR);
    }
  }
  job->command_index = 0;
  job->flags &= ~(CJOB_RETURNED_ZERO | CJOB_PROCESS_FAILED | CJOB_STDOUT_ENDED | CJOB_STDERR_ENDED);
  return take_up_command(job);
}

Flow execute_next_command(ConnectionJob* job) {
  if (job->command_state == nullptr) return execute_first_command(job);
  if (!has(job->command_flags, CJOB_COMMAND_DONE) &&
      executions_advance(&job->command_state->executions)) {
    return send_execute(job);
  }
  job->command_flags |= CJOB_COMMAND_DONE;
  const bool stop = has(job->flags, CJOB_FAILED) && has(job->command_flags, COMMAND_LAST_IN_BLOCK);
  if (stop || job->command_index + 1 >= job_commands(job->job).size()) {
    return start_output(job);
  }
  ++job->command_index;
  return take_up_command(job);
}

Flow on_execute_response(Connection* connection) {
  ConnectionJob* job = connection->request_job;
  JobAnswer answer;
  Flow flow = Flow::PENDING;
  if (!read_job_answer(connection, OP_EXECUTE, "Execute response from {0} corrupt", &answer,
                       &flow)) {
    return flow;
  }
  const uint32_t status = answer.response.status;
  const bool with_text = status_has_error_text(OP_EXECUTE, status);
  if (!log_job_answer(connection, with_text ? answer.payload : answer.payload.first(4), with_text,
                      &flow) ||
      !job_answer_valid(job, answer, false, &flow)) {
    return flow;
  }
  if (static_cast<ExecuteStatus>(status) != ExecuteStatus::STARTED) apply_failure_rule(job);
  return dispatch_connection(connection);
}

// --- Poll ---

Flow on_poll_response(Connection* connection) {
  const std::span<const uint8_t> payload = response_payload(connection);
  connection->last_poll_answer = now_or_zero();
  std::vector<PollItem> items;
  const bool parsed = parse_poll_items(payload, &items);
  if (!log_bytes(connection, payload) || !log_bytes(connection, POLL_PLACEHOLDER) ||
      !log_commit(connection)) {
    return log_failure(connection);
  }
  if (!parsed) return poll_corrupt(connection);
  // An empty answer reports nothing, like item 12.
  bool idle = items.empty();
  // A poll that brings only load reports says the machine is alive, not that a job moved on.
  bool progress = false;
  for (const PollItem& item : items) {
    if (item.item != POLL_IDLE && item.item != POLL_LOAD_REPORT && item.item != POLL_LOAD_REPORT_2) {
      progress = true;
    }
    ConnectionJob* job = nullptr;
    if (poll_item_needs_executing_job(item.item)) {
      job = executing_job(connection, item.job_id);
      if (job == nullptr) return poll_corrupt(connection);
    }
    switch (item.item) {
      case POLL_STDOUT_END:
        job->flags |= CJOB_STDOUT_ENDED;
        apply_completion_rule(job);
        break;
      case POLL_STDERR_END:
        job->flags |= CJOB_STDERR_ENDED;
        apply_completion_rule(job);
        break;
      case POLL_RETURNED:
        job->flags |= item.value == 0 ? CJOB_RETURNED_ZERO : CJOB_PROCESS_FAILED;
        show_job_status(job, "Idle", CommandClock::KEEP);
        apply_completion_rule(job);
        break;
      case POLL_SIGNALLED:
      case POLL_STARTUP_FAILED:
      case POLL_CLOCK_ERROR:
      case POLL_CHILD_COMM_ERROR:
      case POLL_CHILD_REQUEST_ERROR:
      case POLL_TERMINATE_FAILURE:
      case POLL_STATUS_CHECK_FAILURE:
        apply_failure_rule(job);
        break;
      case POLL_IDLE:
        idle = true;
        break;
      case POLL_LOAD_REPORT:
      case POLL_LOAD_REPORT_2:
        if (!load_report_is_news(connection, item) && items.size() == 1) idle = true;
        break;
      default:  // output data and throttling: nothing to decide
        break;
    }
  }
  if (progress) {
    note_progress(connection->client);
  } else {
    automated_idle_check(connection);
  }
  if (!idle) {
    connection->poll_backoff = 0;
    return dispatch_connection(connection);
  }
  connection->poll_backoff = std::min(connection->poll_backoff + 1, POLL_BACKOFF_STEPS);
  if (transfer_waiting(connection)) return dispatch_connection(connection);
  const PollDelay delay = poll_backoff_delay(connection->poll_backoff);
  return start_poll_timer(connection, delay.seconds, delay.nanoseconds);
}

Flow send_poll(Connection* connection) {
  // The transfer's request goes first: the connection waits for it (its maker wakes the
  // connection), the timer bounding how long processes go unpolled.
  if (transfer_working(connection)) {
    const int64_t since = now_or_zero() - connection->last_poll_answer;
    if (since >= 0 && since < POLL_PUT_OFF_LIMIT_NS) {
      return start_poll_timer(connection, 0, static_cast<int32_t>(POLL_PUT_OFF_LIMIT_NS - since));
    }
  }
  uint8_t* payload = request_payload(connection);
  payload[0] = OP_POLL;
  if (!log_request(connection, {payload, 1}, POLL_PLACEHOLDER)) return log_failure(connection);
  return send_request(connection, nullptr, 1, on_poll_response);
}

}  // namespace quorl
