#include "main/run_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/client_start.h"
#include "client/client_state.h"
#include "display/progress.h"
#include "main/command_line.h"
#include "panic/panic.h"
#include "runtime/block_pool.h"
#include "runtime/descriptor.h"
#include "runtime/descriptor_limit.h"
#include "runtime/random.h"
#include "runtime/temp_file.h"
#include "runtime/terminal.h"
#include "script/block_frame.h"
#include "script/script.h"
#include "script/tokenizer.h"
#include "script/top_level_block.h"
#include "text/message.h"
#include "text/segmented_path.h"

namespace quorl {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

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

// Steps 9 to 12: reads the whole script into `script` and hands out the current directory
// (owned text), by which the scheduler names files. False after posting the failure.
bool parse_into(Script* script, const char* script_path, char** current_directory_text) {
  Tokenizer* tokenizer = static_cast<Tokenizer*>(std::malloc(sizeof(Tokenizer)));
  if (tokenizer == nullptr || !init_tokenizer(tokenizer, script, &TOP_LEVEL_BLOCK)) {
    if (tokenizer != nullptr) release_tokenizer(tokenizer);
    std::free(tokenizer);
    post("Cannot initialize the tokenizer");
    return false;
  }
  bool parsed = false;
  {
    CurrentDirectory current_directory;
    if (!current_directory.load()) {
      int32_t error = ENOMEM;
      post("Cannot setup the current directory, error {0}", {int32_arg(error)});
    } else {
      parsed = read_script(tokenizer, &current_directory.path, script_path) &&
               close_all_blocks(tokenizer);
      if (!parsed) {
        post("Cannot parse {0}, {1}", {text_arg(script_path), text_arg(parse_error_text(tokenizer))});
      } else {
        *current_directory_text = std::exchange(current_directory.text, nullptr);
      }
    }
  }
  release_tokenizer(tokenizer);
  std::free(tokenizer);
  return parsed;
}

// Steps 14 and 15: the client start, which schedules the jobs. Returns the exit status.
int start_client(const CommandLine& command_line, Script* script, char* current_directory,
                 ClientState* client) {
  bool all_output_made = false;
  const bool started = client_start(client, command_line.job_name, script, current_directory,
                                    !command_line.rebuild, &all_output_made);
  std::free(current_directory);
  // The client has taken over the jobs it needs; the rest of the script goes now.
  release_script(script);
  if (!started) {
    post("Cannot start the client, error {0}", {text_arg(client->message)});
    return EXIT_FAILURE_STATUS;
  }
  if (all_output_made) {
    announce_progress(Progress::ALL_MADE);
    return EXIT_OK;
  }
  // Running jobs needs the machine connections, which this version does not have: stop here
  // rather than report a build that did not happen.
  post("Cannot run the jobs, this version of quorl cannot run jobs on build machines yet");
  return EXIT_FAILURE_STATUS;
}

// Steps 8 to 15: parse the script and hand it to the client. Returns the exit status.
int parse_and_build(const CommandLine& command_line, uint32_t descriptor_limit,
                    ClientState* client) {
  (void)descriptor_limit;
  Script script;
  if (!init_script(&script)) {
    post("Cannot initialize the parser context");
    return EXIT_FAILURE_STATUS;
  }
  char* current_directory = nullptr;
  if (!parse_into(&script, command_line.script_path, &current_directory)) {
    release_script(&script);
    return EXIT_FAILURE_STATUS;
  }
  announce_progress(Progress::SCHEDULING);
  // Step 13: the preparation thread reports through this pipe; the event loop must never block
  // on it, the thread may. Neither end may leak into the ssh children started later.
  int ends[2];
  int error = 0;
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = errno;
  } else if (!make_nonblocking(ends[0], &error)) {
    close_retrying(ends[1]);
  }
  if (error != 0) {
    std::free(current_directory);
    release_script(&script);
    post("Cannot initialize the preparation pipe, error {0}", {int32_arg(error)});
    return EXIT_FAILURE_STATUS;
  }
  const UniqueFd preparation_read(ends[0]);
  const UniqueFd preparation_write(ends[1]);
  return start_client(command_line, &script, current_directory, client);
}

}  // namespace

int run_sequence(int argc, char** argv, char** envp) {
  CommandLine command_line;
  switch (scan_command_line(argc, argv, &command_line)) {
    case ScanResult::USAGE:
      std::fprintf(stderr, "%s\n", USAGE_TEXT);
      return EXIT_FAILURE_STATUS;
    case ScanResult::PANIC:
      panic_report();
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(EXIT_OK);
    case ScanResult::RUN:
      break;
  }

  if (!command_line.automated) terminal_check();
  if (!random_source_init()) return EXIT_FAILURE_STATUS;

  uint32_t descriptor_limit = 0;
  int error = 0;
  if (!raise_descriptor_limit(&descriptor_limit, &error)) {
    std::fprintf(stderr, "Cannot get file descriptor limit, error %u\n", static_cast<unsigned>(error));
    random_source_release();
    return EXIT_FAILURE_STATUS;
  }
  if (!panic_prepare(argc, argv, envp)) {
    std::fputs("Cannot prepare for panic", stderr);
    random_source_release();
    return EXIT_FAILURE_STATUS;
  }
  temp_files_reset();

  ClientState client;
  if (!display_start(client_abort, &client)) {
    panic_release();
    random_source_release();
    return EXIT_FAILURE_STATUS;
  }
  block_pool_reset();
  segment_pool_reset();

  int status = parse_and_build(command_line, descriptor_limit, &client);
  client_release(&client);

  display_stop();
  temp_files_remove_all();
  random_source_release();
  panic_release();
  return status;
}

}  // namespace quorl
