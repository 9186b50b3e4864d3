/*
 * Routes each job request to its handler and holds the helpers those handlers share. job_request
 * passes a start-job body straight to start_job. For every other opcode it takes the first body
 * byte as the job ID. It answers a missing byte or an unknown ID itself, with that opcode's own
 * status values, and hands the remaining bytes to the handler. Each answer helper builds a
 * status-first payload and sends it as the response to the request being handled. job_end tears a
 * job down but leaves it in the connection's map; end_job erases it afterwards.
 */
#include "server/job_request.h"

#include <algorithm>
#include <cstring>

#include "protocol/byte_writer.h"
#include "protocol/frame.h"
#include "protocol/opcodes.h"
#include "server/input_archive.h"
#include "server/job_execute.h"
#include "server/job_setup.h"
#include "server/output_archive.h"

namespace quorl {

std::string job_name(const ServerJob* job) {
  return "connection " + std::to_string(job->connection->number) + " job " +
         std::to_string(job->id);
}

void answer(ServerConnection* c, uint32_t status) {
  std::string payload;
  ByteWriter(&payload).u32(status);
  send_response(c, payload);
}

void answer_code(ServerConnection* c, uint32_t status, int code) {
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status);
  writer.u32(uint32_t(code));
  send_response(c, payload);
}

void answer_error(ServerConnection* c, uint32_t status, int code, std::string text) {
  // Zero bytes become spaces and an empty text becomes "error", so a client always receives some
  // text; the cut at MAX_PAYLOAD_SIZE - 8 leaves room for the status and code written before it.
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (text.empty()) text = "error";
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status);
  writer.u32(uint32_t(code));
  writer.bytes(text.substr(0, MAX_PAYLOAD_SIZE - 8));
  send_response(c, payload);
}

void answer_text(ServerConnection* c, uint32_t status, std::string text, size_t minimum) {
  // Zero bytes become spaces, then spaces pad the text to minimum: "ab" with minimum 5 goes out as
  // "ab   ". The cut afterwards keeps the payload, with its status, within MAX_PAYLOAD_SIZE.
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (text.size() < minimum) text += ' ';
  std::string payload;
  ByteWriter writer(&payload);
  writer.u32(status);
  writer.bytes(text.substr(0, MAX_PAYLOAD_SIZE - 4));
  send_response(c, payload);
}

ServerJob* find_job(ServerConnection* c, uint8_t id) {
  auto found = c->jobs.find(id);
  // Null for an absent ID; the map keeps ownership, so the pointer lasts only while the job stays
  // in c->jobs.
  return found == c->jobs.end() ? nullptr : found->second.get();
}

void warn(ServerConnection* c, const std::string& text) {
  server_log(connection_name(c) + ": " + text);
}

bool wide(const ServerConnection* c) { return c->server->options.wide; }

TextEncoding encoding_of(const ServerConnection* c) { return text_encoding(wide(c)); }

PathSeparators separators_of(const ServerConnection* c) {
  return wide(c) ? PathSeparators::SLASH_AND_BACKSLASH : PathSeparators::SLASH;
}

namespace {

// A request's statuses for a job it does not know and for a request too short to name one.
struct UnknownJobStatuses {
  uint32_t invalid_job;
  uint32_t corrupt;
};

template <typename Status>
constexpr UnknownJobStatuses unknown_job(Status invalid_job, Status corrupt) {
  return {status_value(invalid_job), status_value(corrupt)};
}

// The pair is chosen before the body is looked at, since even a body too short to carry a job ID
// is answered with the status values of its own opcode.
UnknownJobStatuses unknown_job_statuses(uint8_t opcode) {
  switch (opcode) {
    case OP_SET_DEVELOPMENT_ENVIRONMENT:
      return unknown_job(DevelopmentEnvironmentStatus::INVALID_JOB,
                         DevelopmentEnvironmentStatus::CORRUPT);
    case OP_PREFIX_ENVIRONMENT:
    case OP_SUFFIX_ENVIRONMENT:
    case OP_REPLACE_ENVIRONMENT:
      return unknown_job(EnvironmentStatus::INVALID_JOB, EnvironmentStatus::CORRUPT);
    case OP_END_JOB:
      return unknown_job(EndJobStatus::INVALID_JOB, EndJobStatus::CORRUPT);
    case OP_STEP_START:
      return unknown_job(StepStartStatus::INVALID_JOB, StepStartStatus::CORRUPT);
    case OP_INPUT_TRANSFER:
      // It has no status for a corrupt request: one is answered as for an unknown job.
      return unknown_job(InputTransferStatus::INVALID_JOB, InputTransferStatus::INVALID_JOB);
    case OP_ADD_OUTPUT:
      return unknown_job(AddOutputStatus::INVALID_JOB, AddOutputStatus::CORRUPT);
    case OP_RESET_OUTPUT:
      return unknown_job(ResetOutputStatus::INVALID_JOB, ResetOutputStatus::CORRUPT);
    case OP_OUTPUT_TRANSFER:
      return unknown_job(OutputTransferStatus::INVALID_JOB, OutputTransferStatus::CORRUPT);
    default:  // OP_EXECUTE
      return unknown_job(ExecuteStatus::INVALID_JOB, ExecuteStatus::CORRUPT);
  }
}

}  // namespace

void job_request(ServerConnection* connection, uint8_t opcode, std::span<const uint8_t> body) {
  if (opcode == OP_START_JOB) {
    start_job(connection, body);
    return;
  }
  const UnknownJobStatuses statuses = unknown_job_statuses(opcode);
  if (body.empty()) {
    warn(connection, "request " + std::to_string(opcode) + " without a job ID");
    answer(connection, statuses.corrupt);
    return;
  }
  // The first body byte is the job ID; the handlers get only the bytes after it.
  ServerJob* job = find_job(connection, body[0]);
  if (job == nullptr) {
    warn(connection,
         "request " + std::to_string(opcode) + " for unknown job " + std::to_string(body[0]));
    answer(connection, statuses.invalid_job);
    return;
  }
  std::span<const uint8_t> rest = body.subspan(1);
  switch (opcode) {
    case OP_SET_DEVELOPMENT_ENVIRONMENT:
      set_devenv(connection, job, rest);
      return;
    case OP_PREFIX_ENVIRONMENT:
    case OP_SUFFIX_ENVIRONMENT:
    case OP_REPLACE_ENVIRONMENT:
      edit_environment(connection, job, opcode, rest);
      return;
    case OP_END_JOB:
      end_job(connection, job, rest);
      return;
    case OP_INPUT_TRANSFER:
      transfer_input(connection, job, rest);
      return;
    case OP_STEP_START:
      step_start(connection, job, rest);
      return;
    case OP_EXECUTE:
      execute(connection, job, rest);
      return;
    case OP_ADD_OUTPUT:
      add_output(connection, job, rest);
      return;
    case OP_RESET_OUTPUT:
      reset_output(connection, job, rest);
      return;
    case OP_OUTPUT_TRANSFER:
      transfer_output(connection, job, rest);
      return;
  }
}

void job_end(ServerJob* job) {
  ServerConnection* c = job->connection;
  Server* server = c->server;
  // The process is abandoned first, then containment, the archives and the area's descriptor are
  // released, and only after all of these is the tree removed.
  process_abandon(server, std::move(job->process));
  containment_job_end(server, job);
  finish_input(job);
  finish_output(job);
  job->area_fd.reset();
  // With keep_work set the work area stays on disk; a failed removal is only logged, since job_end
  // sends no response.
  if (!server->options.keep_work) {
    int error = 0;
    if (!remove_tree(job->area, &error))
      server_log("cannot remove " + job->area + ": " + std::strerror(error));
  }
  if (server->options.verbose) server_log(job_name(job) + ": ended");
}

}  // namespace quorl
