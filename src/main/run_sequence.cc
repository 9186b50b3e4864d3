#include "main/run_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "client/client_driver.h"
#include "client/client_state.h"
#include "client/preparation.h"
#include "client/ssh.h"
#include "display/progress.h"
#include "log/build_log.h"
#include "main/command_line.h"
#include "main/failure_summary.h"
#include "panic/panic.h"
#include "runtime/block_pool.h"
#include "runtime/descriptor.h"
#include "runtime/descriptor_limit.h"
#include "runtime/event_loop.h"
#include "runtime/random.h"
#include "runtime/temp_file.h"
#include "runtime/terminal.h"
#include "runtime/version.h"
#include "script/script.h"
#include "script/script_parser.h"
#include "text/error_text.h"
#include "text/message.h"
#include "text/segmented_path.h"

namespace quorl {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

// Printed on standard error once the status screen is gone.
std::string failure_report;

// The current directory as a path; owns the text its segments point into.
struct CurrentDirectory {
  char* text = nullptr;
  SegmentedPath path;

  CurrentDirectory() { path_init(&path); }
  ~CurrentDirectory() {
    path_release(&path);
    std::free(text);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

  bool load() {
    text = getcwd(nullptr, 0);
    return text != nullptr && split_path(&path, text, static_cast<uint32_t>(std::strlen(text)), "/");
  }
};

// Runs `release` when the scope ends, on every path out of it.
template <typename Release>
class ScopeExit {
 public:
  explicit ScopeExit(Release release) : release_(release) {}
  ~ScopeExit() { release_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Release release_;
};

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
// A text from malloc, freed with its holder.
using OwnedText = std::unique_ptr<char, FreeText>;

// Reading the script: reads the whole script into `script` and hands out the current
// directory, by which the scheduler names files. False after posting the failure.
bool parse_into(Script* script, const char* script_path, OwnedText* current_directory_text) {
  ScriptParser parser(script);
  if (!parser.ready()) return post_failure("Cannot initialize the tokenizer");
  CurrentDirectory current_directory;
  if (!current_directory.load()) {
    int32_t error = ENOMEM;
    return post_failure("Cannot setup the current directory, error {0}", {int32_arg(error)});
  }
  ScopedErrorText error;
  if (!parser.load(&current_directory.path, script_path, error.get())) {
    return post_failure("Cannot parse {0}, {1}", {text_arg(script_path), text_arg(error.text())});
  }
  current_directory_text->reset(std::exchange(current_directory.text, nullptr));
  return true;
}

// The preparation pipe's read end broke: nothing can reach the connections any more.
Flow on_preparation_pipe_error(Stream*, int error) {
  post("Preparation pipe failure, error {0}", {int32_arg(error)});
  std::fflush(stdout);
  temp_files_remove_all();
  _exit(EXIT_FAILURE_STATUS);
}

void announce_generating_log() { announce_progress(Progress::GENERATING_LOG); }

// Writes build_log.xml from the build record (failures are posted by the generator). A
// corrupt connection log ends in the panic report, while the logs are still on disk for it.
BuildLogResult write_log_of_build(ClientState* client) {
  ssh_environment_release();
  const BuildLogResult result = write_build_log(client->build_record, client->start_time,
                                                AT_FDCWD, announce_generating_log);
  if (result == BuildLogResult::CORRUPT) trigger_panic("connection log corrupt", OpenStreams::FLUSH);
  return result;
}

// What stopped the build before its jobs were done, if anything did.
BuildStop build_stop(const ClientState* client, bool interrupted) {
  if (interrupted) return BuildStop::INTERRUPT;
  if (client_user_aborted(client)) return BuildStop::ABORT;
  return client->abort_requested.load() ? BuildStop::IDLE_LIMIT : BuildStop::NONE;
}

// Once the build log is written: how the build ended on standard output, the failure summary
// for standard error, and the exit status.
int report_outcome(ClientState* client, bool interrupted, BuildLogResult log) {
  const BuildStop stop = build_stop(client, interrupted);
  if (stop == BuildStop::INTERRUPT) post("The build was interrupted");
  if (stop == BuildStop::ABORT) post("The build was aborted");
  // After the user's stop the jobs it cut short did not fail; the outcome says only what did.
  // A build without its log has no outcome line.
  const bool user_stop = stop == BuildStop::INTERRUPT || stop == BuildStop::ABORT;
  if (log != BuildLogResult::NOT_CREATED && (!user_stop || client_job_failed(client))) {
    announce_progress(client_job_failed(client) ? Progress::SOME_FAILED
                                                : Progress::ALL_SUCCEEDED);
  }
  if (log == BuildLogResult::NOT_CREATED) return EXIT_FAILURE_STATUS;
  // A script must be able to tell a build that made everything from one that did not.
  const bool succeeded =
      log == BuildLogResult::WRITTEN && stop == BuildStop::NONE && !client_job_failed(client);
  if (!succeeded && log == BuildLogResult::WRITTEN) {
    OwnedText directory(getcwd(nullptr, 0));
    const std::string path = std::string(directory ? directory.get() : ".") + "/" + BUILD_LOG_NAME;
    failure_report = failure_summary(path, stop);
  }
  return succeeded ? EXIT_OK : EXIT_FAILURE_STATUS;
}

// The build itself: ssh, the preparation thread, the event loop, the build log and the outcome.
int run_build(const CommandLine& command_line, char** envp, ClientState* client,
              Stream* preparation_pipe) {
  ScopedErrorText error;
  if (!ssh_environment_prepare(envp, command_line.server_user_list, error.get())) {
    post("{0}", {text_arg(error.text())});
    return EXIT_FAILURE_STATUS;
  }
  if (!preparation_start(&client->preparation)) {
    ssh_environment_release();
    post("Cannot start the connection preparation thread\n");
    return EXIT_FAILURE_STATUS;
  }
  if (client_idle(client)) {
    // No job found a machine path: there is nothing to wait for. Connections are set up
    // only on the loop, from the preparation's notices; before it runs the client has no
    // stream at all (not even its loop), so this stop starts no operation and always
    // answers PENDING: there is no Flow to hand on.
    (void)client_stop(client);
  } else {
    Stream* streams[] = {preparation_pipe, nullptr};
    int loop_error = 0;
    if (!event_loop_run(streams, panic_wait_mask(), &loop_error)) {
      ssh_environment_release();
      post("Cannot wait for the client, error {0}", {int32_arg(loop_error)});
      return EXIT_FAILURE_STATUS;
    }
  }
  // The stop has come to its end: from here on an interrupt changes nothing.
  panic_set_interrupt(nullptr, nullptr);
  const bool interrupted = panic_interrupted();
  if (client->protocol_error) {
    std::fflush(stdout);
    trigger_panic("protocol error", OpenStreams::FLUSH);
  }
  return report_outcome(client, interrupted, write_log_of_build(client));
}

// Scheduling and building: the client start, which schedules the jobs, then the build. Returns
// the exit status.
int start_client(const CommandLine& command_line, char** envp, Script* script,
                 OwnedText current_directory, int32_t descriptor_budget, UniqueFd preparation_read,
                 UniqueFd preparation_write, ClientState* client) {
  uint8_t notice[PREPARATION_NOTICE_SIZE] = {};
  Stream pipe_stream;
  pipe_stream.fd = preparation_read.release();
  pipe_stream.flags = STREAM_POLLABLE;
  pipe_stream.mode = MODE_READ;
  pipe_stream.buffer = notice;
  pipe_stream.length = sizeof notice;
  pipe_stream.owner = client;
  pipe_stream.on_complete = on_preparation_notice;
  pipe_stream.on_error = on_preparation_pipe_error;

  ClientStartOptions options;
  options.job_name = command_line.job_name;
  options.current_directory = current_directory.get();
  options.preparation_pipe = &pipe_stream;
  options.preparation_write = preparation_write.get();
  options.descriptor_budget = descriptor_budget;
  options.check_up_to_date = !command_line.rebuild;
  options.automated = command_line.automated;
  bool all_output_made = false;
  ScopedErrorText start_error;
  const bool started = client_start(client, script, options, &all_output_made, start_error.get());
  // Once set up, the preparation thread owns the pipe's write end.
  if (client->preparation_set_up) (void)preparation_write.release();
  current_directory.reset();
  // The client has taken over the jobs it needs; the rest of the script goes now.
  release_script(script);
  int status = EXIT_OK;
  if (!started) {
    post("Cannot start the client, error {0}", {text_arg(start_error.text())});
    status = EXIT_FAILURE_STATUS;
  } else if (all_output_made) {
    announce_progress(Progress::ALL_MADE);
  } else {
    status = run_build(command_line, envp, client, &pipe_stream);
  }
  client->preparation_pipe = nullptr;
  if (pipe_stream.flags & STREAM_REGISTERED) {
    stream_close(&pipe_stream);
  } else {
    close_descriptor(pipe_stream.fd);
  }
  return status;
}

// From the script to the outcome: parse the script and hand it to the client. Returns the exit
// status.
int parse_and_build(const CommandLine& command_line, char** envp, uint32_t descriptor_limit,
                    ClientState* client) {
  OwnedScript script;
  if (!script.ready()) {
    post("Cannot initialize the parser context");
    return EXIT_FAILURE_STATUS;
  }
  OwnedText current_directory;
  if (!parse_into(script.get(), command_line.script_path, &current_directory)) {
    return EXIT_FAILURE_STATUS;
  }
  announce_progress(Progress::SCHEDULING);
  // The preparation pipe: the preparation thread reports through it; the event loop must never
  // block on it, the thread may. Neither end may leak into the ssh children started later.
  int ends[2];
  int error = 0;
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = errno;
  } else if (!make_nonblocking(ends[0], &error)) {
    close_descriptor(ends[1]);
  }
  if (error != 0) {
    post("Cannot initialize the preparation pipe, error {0}", {int32_arg(error)});
    return EXIT_FAILURE_STATUS;
  }
  const int32_t budget = static_cast<int32_t>(descriptor_limit - DESCRIPTOR_RESERVE);
  return start_client(command_line, envp, script.get(), std::move(current_directory), budget,
                      UniqueFd(ends[0]), UniqueFd(ends[1]), client);
}

}  // namespace

int run_sequence(int argc, char** argv, char** envp) {
  CommandLine command_line;
  switch (scan_command_line(argc, argv, &command_line)) {
    case ScanResult::USAGE:
      std::fprintf(stderr, "%s\n", USAGE_TEXT);
      return EXIT_FAILURE_STATUS;
    case ScanResult::HELP:
      std::printf("%s\n", USAGE_TEXT);
      return 0;
    case ScanResult::VERSION:
      std::printf("quorl %s\n", RELEASE_VERSION_TEXT);
      return 0;
    case ScanResult::PANIC:
      panic_report();
    case ScanResult::RUN:
      break;
  }

  // Progress lines reach a pipe or a file as they happen, not when a buffer fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!command_line.automated) terminal_check();
  if (!random_source_init()) return EXIT_FAILURE_STATUS;
  const ScopeExit release_random_source(random_source_release);

  uint32_t descriptor_limit = 0;
  int error = 0;
  if (!raise_descriptor_limit(&descriptor_limit, &error)) {
    std::fprintf(stderr, "Cannot get file descriptor limit, error %u\n", static_cast<unsigned>(error));
    return EXIT_FAILURE_STATUS;
  }
  if (!panic_prepare(argc, argv, envp)) {
    std::fputs("Cannot prepare for panic", stderr);
    return EXIT_FAILURE_STATUS;
  }
  const ScopeExit release_panic(panic_release);
  temp_files_reset();

  ClientState client;
  if (!display_start(client_abort, &client)) return EXIT_FAILURE_STATUS;
  block_pool_reset();
  segment_pool_reset();

  // An interrupted build must not leave its ssh tunnels forwarding after the panic report.
  panic_set_release(ssh_end_tunnels_for_panic, &client);
  // An interrupt stops the build as Backspace does: the machines end the jobs and the build
  // log is written.
  panic_set_interrupt(client_abort, &client);
  int status = parse_and_build(command_line, envp, descriptor_limit, &client);
  panic_set_interrupt(nullptr, nullptr);
  panic_set_release(nullptr, nullptr);
  client_release(&client);

  display_stop();
  if (!failure_report.empty()) {
    std::fflush(stdout);
    std::fputs(failure_report.c_str(), stderr);
  }
  temp_files_remove_all();
  return status;
}

}  // namespace quorl
