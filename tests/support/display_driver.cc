// Drives the display as the client would, from commands read line by line from a file (a
// FIFO), so tests can watch the real screen in a real terminal. Events the display causes
// (an abort, a prompt's end) are appended to an event file.
//
//   display_driver [--automated] COMMANDS EVENTS
//
// Commands: post TEXT | warn TEXT | succeed NAME | fail NAME | add PATH NAME |
// command INDEX TEXT | wcommand INDEX TEXT | remove INDEX | progress NUMBER |
// prompt COMMAND-LINE | prompt-run SHELL-COMMAND | prompt-wait | ack | stop | crash |
// second-run SHELL-COMMAND | second-wait (a second prompt started from a thread of its own,
// as the preparation thread does while the first one may still be active) |
// ssh-output NAME SHELL-COMMAND (runs it without a terminal, its output and errors through a
// pipe printed as the ssh output stream does)
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "display/job_line.h"
#include "display/progress.h"
#include "display/prompt_relay.h"
#include "display/ssh_output.h"
#include "runtime/terminal.h"
#include "text/message.h"

namespace {

using namespace quorl;

const char* events_path = nullptr;

void event(const std::string& text) {
  const int fd = open(events_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

void abort_build(void*) { event("abort"); }

void on_resize(int) { terminal_request_redraw(); }

// What the crash path does before the process is replaced: the terminal goes back first.
void on_interrupt(int) {
  terminal_crash_restore();
  _exit(3);
}

struct Prompt {
  pid_t child = -1;
  int master = -1;
  std::string command_line;
};

// Starts `shell_command` on a new pseudo-terminal, as ssh is started for a tunnel.
bool start_on_terminal(const std::string& shell_command, Prompt* prompt) {
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return false;
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  prompt->child = child;
  prompt->master = master;
  return true;
}

void set_command(JobLine* line, const std::string& text, bool wide) {
  if (!wide) {
    job_line_set_command(line, text.data(), static_cast<uint32_t>(text.size()), CommandUnits::BYTES,
                         CommandClock::RESTART);
    return;
  }
  std::vector<uint16_t> units(text.begin(), text.end());
  job_line_set_command(line, units.data(), static_cast<uint32_t>(units.size()), CommandUnits::UTF16,
                       CommandClock::RESTART);
}

// Runs `shell_command` with standard output and error on a pipe and prints what comes out.
void relay_output(const std::string& name, const std::string& shell_command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    setsid();  // no terminal to ask on
    execl("/bin/sh", "sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  SshOutputPrinter printer;
  ssh_output_init(&printer, name.c_str());
  unsigned char chunk[256];
  ssize_t got;
  while ((got = read(ends[0], chunk, sizeof chunk)) > 0) {
    ssh_output_print(&printer, chunk, static_cast<size_t>(got));
  }
  close(ends[0]);
  waitpid(child, nullptr, 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool automated = argc > 1 && std::strcmp(argv[1], "--automated") == 0;
  if (automated) ++first;
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: display_driver [--automated] COMMANDS EVENTS\n");
    return 2;
  }
  events_path = argv[first + 1];
  FILE* commands = std::fopen(argv[first], "re");
  if (commands == nullptr) return 2;

  if (!automated) terminal_check();
  struct sigaction action{};
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = on_resize;
  sigaction(SIGWINCH, &action, nullptr);
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, nullptr);

  if (!display_start(abort_build, nullptr)) {
    event("start failed");
    return 1;
  }
  event("started");
  std::vector<JobLine*> lines;
  Prompt prompt;
  Prompt second;
  std::thread second_starter;
  char* raw = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&raw, &capacity, commands)) >= 0) {
    std::string line(raw, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "post") {
      post("{0}", {text_arg(rest.c_str())});
    } else if (verb == "warn") {
      post_warning(message_build("{0}", {text_arg(rest.c_str())}));
    } else if (verb == "succeed") {
      report_job_succeeded(rest.c_str());
    } else if (verb == "fail") {
      report_job_failed(rest.c_str());
    } else if (verb == "add") {
      const size_t split = rest.find(' ');
      lines.push_back(job_line_add(rest.substr(0, split).c_str(), rest.substr(split + 1).c_str()));
    } else if (verb == "command" || verb == "wcommand") {
      const size_t split = rest.find(' ');
      const size_t index = std::stoul(rest.substr(0, split));
      set_command(lines.at(index), rest.substr(split + 1), verb == "wcommand");
    } else if (verb == "remove") {
      const size_t index = std::stoul(rest);
      job_line_remove(lines.at(index));
      lines.at(index) = nullptr;
    } else if (verb == "progress") {
      announce_progress(static_cast<Progress>(std::stoi(rest)));
    } else if (verb == "prompt") {
      prompt.command_line = rest;
    } else if (verb == "prompt-run") {
      if (!start_on_terminal(rest, &prompt)) {
        event("prompt failed");
        continue;
      }
      const int error = prompt_start(prompt.command_line.c_str(), prompt.master);
      event("prompt started " + std::to_string(error));
    } else if (verb == "prompt-wait") {
      int status = 0;
      waitpid(prompt.child, &status, 0);
      prompt_end(prompt.master);
      close(prompt.master);
      event("prompt ended " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    } else if (verb == "second-run") {
      second.command_line = "ssh -N second";
      if (!start_on_terminal(rest, &second)) {
        event("second failed");
        continue;
      }
      second_starter = std::thread([&second] {
        const int error = prompt_start(second.command_line.c_str(), second.master);
        event("second started " + std::to_string(error));
      });
    } else if (verb == "second-wait") {
      second_starter.join();
      int status = 0;
      waitpid(second.child, &status, 0);
      prompt_end(second.master);
      close(second.master);
      event("second ended " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    } else if (verb == "ssh-output") {
      const size_t split = rest.find(' ');
      relay_output(rest.substr(0, split), rest.substr(split + 1));
    } else if (verb == "ack") {
      event("ack");
    } else if (verb == "crash") {
      raise(SIGINT);
    } else if (verb == "stop") {
      break;
    }
  }
  std::free(raw);
  std::fclose(commands);
  display_stop();
  if (second_starter.joinable()) second_starter.join();
  event("stopped");
  return 0;
}
