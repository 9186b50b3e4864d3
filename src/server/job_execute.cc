// The step start and the execute request: the command found as a shell would find it and
// started in the job's work area.
#include "server/job_execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/byte_reader.h"
#include "protocol/statuses.h"
#include "server/job_request.h"
#include "server/input_archive.h"
#include "server/wire.h"
#include "server/work_area.h"

namespace quorl {

// The step start carries no body; any bytes after its header make the request corrupt.
void step_start(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!rest.empty()) {
    answer(c, StepStartStatus::CORRUPT);
    return;
  }
  // An input archive that was begun but never reached its end fails the step and marks the job's
  // input as failed; finish_input runs on both paths, so the archive is closed whether the step
  // starts or not.
  if (job->input && !job->input->ended) {
    finish_input(job);
    job->input_failed = true;
    answer_error(c, StepStartStatus::FAILED, EPROTO, "The input archive ended before its end");
    return;
  }
  finish_input(job);
  job->step_started = true;
  answer(c, StepStartStatus::STARTED);
}

namespace {

// Finds the executable as a shell would, in the job's PATH; a name with a "/" and relative PATH
// entries are taken from the working directory. False with `*error` when it cannot be run.
bool find_executable(const ServerJob* job, int dir_fd, const std::string& name, std::string* found,
                     int* error) {
  // A name holding a "/" is not searched for: it is only checked for execute permission, relative
  // to the working directory.
  if (name.find('/') != std::string::npos) {
    *found = name;
    if (faccessat(dir_fd, name.c_str(), X_OK, 0) == 0) return true;
    return (*error = errno), false;
  }
  // The search uses the job's own PATH, not quorld's, with the usual default when the job has
  // none.
  auto path = job->environment.find("PATH");
  std::string search =
      path != job->environment.end() ? path->second : "/usr/local/bin:/usr/bin:/bin";
  *error = ENOENT;
  size_t start = 0;
  // The "<=" lets an empty last entry count: for "a:" the second pass starts at 2, equal to the
  // size, and yields "", which stands for ".".
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info;
    // Directories are passed over. A file that exists but cannot be executed replaces ENOENT with
    // faccessat's errno and the search goes on, so the last such failure is what gets reported.
    if (fstatat(dir_fd, candidate.c_str(), &info, 0) == 0 && !S_ISDIR(info.st_mode)) {
      if (faccessat(dir_fd, candidate.c_str(), X_OK, 0) == 0) {
        *found = candidate;
        return true;
      }
      *error = errno;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

void execute(ServerConnection* c, ServerJob* job, std::span<const uint8_t> rest) {
  if (!job->step_started) {
    answer(c, ExecuteStatus::NO_STEP);
    return;
  }
  if (job->process) {
    answer(c, ExecuteStatus::ALREADY_RUNNING);
    return;
  }
  if (job->output_started) {
    answer(c, ExecuteStatus::OUTPUT_IN_PROGRESS);
    return;
  }
  ByteReader reader(rest);
  uint8_t mode = 0, count = 0;
  std::vector<uint8_t> flags;
  bool ok = reader.u8(&mode);
  // Mode 0 on a wide connection still carries a flag count, which must be zero. Mode 1 carries a
  // nonzero count and that many flag bytes. Any other mode is corrupt.
  if (ok && mode == 0 && wide(c)) ok = reader.u8(&count) && count == 0;
  if (ok && mode == 1) {
    ok = reader.u8(&count) && count > 0;
    for (uint8_t i = 0; ok && i < count; ++i) {
      uint8_t flag = 0;
      ok = reader.u8(&flag);
      flags.push_back(flag);
    }
  }
  ok = ok && mode <= 1;
  std::vector<std::string> texts;
  // Every remaining byte must form texts: the first is the working directory, the rest are argv.
  while (ok && reader.remaining() > 0) {
    std::string_view raw;
    std::string text;
    ok = reader.text(encoding_of(c), &raw) && request_text(raw, encoding_of(c), &text);
    texts.push_back(text);
  }
  if (!ok || texts.size() < 2 || texts[1].empty()) {
    warn(c, "corrupt execute request for job " + std::to_string(job->id));
    answer(c, ExecuteStatus::CORRUPT);
    return;
  }
  std::string directory = texts[0];
  std::vector<std::string> argv(texts.begin() + 1, texts.end());
  // Bit k%8 of flag byte k/8 marks argv[k] as the name of a job variable to put in its place;
  // argv[9], for example, reads bit 1 of the second byte. Arguments beyond the flag bytes stay
  // literal.
  for (size_t k = 0; k < argv.size(); ++k) {
    if (k / 8 >= flags.size() || !(flags[k / 8] & (1u << (k % 8)))) continue;
    auto variable = job->environment.find(argv[k]);
    if (variable == job->environment.end()) {
      answer(c, ExecuteStatus::VARIABLE_NOT_SET);
      return;
    }
    argv[k] = variable->second;
  }
  // A substituted variable can leave argv[0] empty even though the request's text was not.
  if (argv[0].empty()) {
    answer_error(c, ExecuteStatus::NOT_EXECUTED, ENOENT, "The executable is empty");
    return;
  }
  std::vector<std::string> parts;
  int error = 0;
  if (!split_client_path(directory, separators_of(c), &parts, &error)) {
    warn(c, "job " + std::to_string(job->id) + ": working directory " + directory +
                " leaves the work area");
    answer_error(c, ExecuteStatus::NOT_EXECUTED, error, "The working directory " + directory + " leaves the work area");
    return;
  }
  // The command's directory lies below the job's root; when no input was sent to it (all of a
  // job's files may lie above its script), it is made, as the client expects it to exist.
  int dir_fd = make_below(job->area_fd.get(), parts, &error);
  // ELOOP means the path passes a link, which is also warned about on quorld's side.
  if (dir_fd < 0) {
    if (error == ELOOP)
      warn(c, "job " + std::to_string(job->id) + ": working directory " + directory +
                  " passes a link");
    answer_error(c, ExecuteStatus::NOT_EXECUTED, error,
                 "Cannot enter the working directory " + directory + ": " + std::strerror(error));
    return;
  }
  auto process = std::make_unique<Process>();
  process->job = job;
  process->directory.reset(dir_fd);
  if (!find_executable(job, dir_fd, argv[0], &process->executable, &error)) {
    answer_error(c, ExecuteStatus::NOT_EXECUTED, error, "Cannot execute " + argv[0] + ": " + std::strerror(error));
    return;
  }
  process->argv = std::move(argv);
  for (const auto& [name, value] : job->environment) process->env.push_back(name + "=" + value);
  process_launch(c->server, process.get());
  // process_launch reports failure through start_error. The process is then dropped, so the job
  // still has no process and a later execute may try again.
  if (process->start_error != 0) {
    answer_error(c, ExecuteStatus::NOT_EXECUTED, process->start_error,
                 "Cannot execute " + process->argv[0] + ": " + std::strerror(process->start_error));
    return;
  }
  // The job gets its process only once it has started, and that is what the already-running check
  // looks for.
  job->process = std::move(process);
  answer(c, ExecuteStatus::STARTED);
}

}  // namespace quorl
