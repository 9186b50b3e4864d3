// The requests that open, set up and end a job: start, development environment, environment
// edits, end.
#include "server/job_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "protocol/byte_reader.h"
#include "protocol/opcodes.h"
#include "protocol/statuses.h"
#include "server/job_request.h"
#include "server/wire.h"
#include "server/work_area.h"

namespace quorl {

void start_job(ServerConnection* c, std::span<const uint8_t> body) {
  // The body is exactly the ID byte and the factor byte; IDs 0 and 255 are refused as corrupt.
  if (body.size() != 2 || body[0] == 0 || body[0] == 255) {
    warn(c, "corrupt start-job request");
    answer(c, StartJobStatus::CORRUPT);
    return;
  }
  uint8_t id = body[0];
  uint8_t factor = body[1];
  if (find_job(c, id) != nullptr) {
    warn(c, "job " + std::to_string(id) + " started twice");
    answer(c, StartJobStatus::ID_IN_USE);
    return;
  }
  Server* server = c->server;
  // A factor of 0 asks for a whole CAPACITY_SCALE; any other factor asks for that many units, e.g.
  // factor 3 needs 3.
  uint32_t need = factor == 0 ? CAPACITY_SCALE : factor;
  if (free_capacity(server) < need) {
    // When capacity is short nothing is made; the connection records the deferral and the units it
    // needs, and a successful start clears the flag.
    c->start_deferred = true;
    c->deferred_need = need;
    answer(c, StartJobStatus::DEFERRED);
    return;
  }
  c->start_deferred = false;
  // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the new directory's path:
  // under work_dir, job-2-7- plus six chosen characters for connection 2, job 7.
  std::string pattern =
      server->work_dir + "/job-" + std::to_string(c->number) + "-" + std::to_string(id) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    int error = errno;
    warn(c, "cannot make a work area in " + server->work_dir + ": " + std::strerror(error));
    answer_code(c, StartJobStatus::NO_WORK_AREA, error);
    return;
  }
  auto job = std::make_unique<ServerJob>();
  job->connection = c;
  job->id = id;
  job->concurrency_factor = factor;
  job->area = pattern;
  // Later steps reach the area through this descriptor; if it cannot be opened, the new directory
  // is removed so that no area is left without a job.
  job->area_fd.reset(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (job->area_fd.get() < 0) {
    int error = errno;
    int ignored = 0;
    (void)remove_tree(pattern, &ignored);
    answer_code(c, StartJobStatus::CANNOT_OPEN_WORK_AREA, error);
    return;
  }
  // A job gets a few variables of quorld's, not all: quorld's environment may hold secrets.
  // Its TMPDIR lies in its work area and goes with it.
  int error = 0;
  if (mkdirat(job->area_fd.get(), JOB_TMP_DIR, 0700) != 0 ||
      !containment_job_start(server, job.get(), &error)) {
    // mkdirat reports through errno while containment_job_start reports through error, so errno is
    // taken only when error stayed 0.
    if (error == 0) error = errno;
    warn(c, "cannot prepare job " + std::to_string(id) + ": " + std::strerror(error));
    int ignored = 0;
    (void)remove_tree(pattern, &ignored);
    answer_code(c, StartJobStatus::NO_WORK_AREA, error);
    return;
  }
  job->environment = job_start_environment(server, job->area + "/" + JOB_TMP_DIR);
  if (server->options.verbose) server_log(job_name(job.get()) + ": started in " + job->area);
  // The job is registered only after every step has succeeded; each earlier failure removes the
  // area and leaves c->jobs unchanged.
  c->jobs[id] = std::move(job);
  answer(c, StartJobStatus::STARTED);
}

void set_devenv(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  ByteReader reader(rest);
  std::string_view raw;
  // The name is first read as UTF-8; trailing bytes after it are accepted only for a wide client,
  // whose name is read again as UTF-16LE below.
  if (!reader.text(TextEncoding::UTF8, &raw) || (reader.remaining() != 0 && !wide(c))) {
    answer(c, DevelopmentEnvironmentStatus::CORRUPT);
    return;
  }
  if (job->step_started) {
    answer(c, DevelopmentEnvironmentStatus::WRONG_TIME);
    return;
  }
  const auto& devenvs = c->server->devenvs;
  if (devenvs.empty()) {
    answer(c, DevelopmentEnvironmentStatus::UNSUPPORTED);
    return;
  }
  std::string name(raw);
  auto found = devenvs.find(name);
  if (found == devenvs.end() && wide(c)) {
    // A client that sent the name in UTF-16LE is understood too.
    ByteReader again(rest);
    std::string converted;
    if (again.text(TextEncoding::UTF16LE, &raw) &&
        request_text(raw, TextEncoding::UTF16LE, &converted))
      found = devenvs.find(converted);
  }
  if (found == devenvs.end()) {
    if (c->server->options.verbose)
      server_log(job_name(job) + ": unknown development environment " + name);
    answer(c, DevelopmentEnvironmentStatus::UNKNOWN);
    return;
  }
  // Each line is split at its first '=' into name and value, overriding any variable of that name
  // already set.
  for (const std::string& line : found->second) {
    size_t equals = line.find('=');
    job->environment[line.substr(0, equals)] = line.substr(equals + 1);
  }
  answer(c, DevelopmentEnvironmentStatus::SET);
}

void edit_environment(ServerConnection* c, ServerJob* job, uint8_t opcode,
                      std::span<const uint8_t> rest) {
  ByteReader reader(rest);
  std::string_view raw_name, raw_value;
  std::string name, value;
  if (!reader.text(encoding_of(c), &raw_name) || !reader.text(encoding_of(c), &raw_value) ||
      reader.remaining() != 0 || !request_text(raw_name, encoding_of(c), &name) ||
      !request_text(raw_value, encoding_of(c), &value) || name.empty() ||
      name.find('=') != std::string::npos) {
    warn(c, "corrupt environment request for job " + std::to_string(job->id));
    answer(c, EnvironmentStatus::CORRUPT);
    return;
  }
  auto current = job->environment.find(name);
  // An empty current value counts as absent, so prefix and suffix then set just the new value,
  // with no stray colon.
  bool has = current != job->environment.end() && !current->second.empty();
  if (opcode == OP_PREFIX_ENVIRONMENT && has) {
    // Example: PATH is /bin; prefixing /opt/bin gives /opt/bin:/bin, suffixing gives
    // /bin:/opt/bin, and replace ignores the old value.
    value = value + ":" + current->second;
  } else if (opcode == OP_SUFFIX_ENVIRONMENT && has) {
    value = current->second + ":" + value;
  }
  job->environment[name] = value;
  answer(c, EnvironmentStatus::EDITED);
}

void end_job(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!rest.empty()) {
    answer(c, EndJobStatus::CORRUPT);
    return;
  }
  // The ID is copied and job_end runs before the erase, because erasing destroys the job that job
  // points to.
  uint8_t id = job->id;
  job_end(job);
  c->jobs.erase(id);
  answer(c, EndJobStatus::ENDED);
}

}  // namespace quorl
