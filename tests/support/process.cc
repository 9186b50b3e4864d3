/*
 * Runs a child program with its standard streams on pipes, after applying the working directory,
 * environment, descriptor limit and user from RunOptions. It then collects stdout and stderr until
 * both pipes close or the timeout passes. Set-up failures in the child show up as distinct exit
 * statuses. The remaining helpers read and write whole files in binary mode and cut text into
 * lines.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorl::test {

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the program; dup2 onto 0 to 2 makes copies
  // without that flag, so only the standard streams survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Set-up failures exit with 126 (chdir), 125 (setrlimit), 124 (user change) or 127 (exec), so
    // a test can tell from exit_status which step failed.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& name : options.unset_env) unsetenv(name.c_str());
    for (const auto& [name, value] : options.set_env) setenv(name.c_str(), value.c_str(), 1);
    if (options.descriptor_limit) {
      // A limit counts descriptors from 0: the child starts with the standard three only, not
      // with whatever the test runner left open.
      close_range(3, ~0u, 0);
      if (setrlimit(RLIMIT_NOFILE, &*options.descriptor_limit) != 0) _exit(125);
    }
    // Supplementary groups and the group must be set before the user, because once setuid leaves
    // root the process may no longer change its groups.
    if (options.user && (setgroups(0, nullptr) != 0 || setgid(options.user->second) != 0 ||
                         setuid(options.user->first) != 0)) {
      _exit(124);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes the child's ends so that read sees end-of-file once the child's side closes
  // stdout and stderr; closing in_pipe[1] after writing gives the child end-of-file on its input.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!options.stdin_text.empty()) {
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  close(in_pipe[1]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The poll timeout is the time left to the deadline, so with timeout_seconds 60 the program is
    // killed 60 seconds after the start even if it keeps printing; waitpid below then reaps it.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "program timed out: " << argv[0];
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // Waiting is retried on EINTR; after a signalled end, exit_status keeps -1 and signal holds the
  // signal number.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline ends the loop with start equal to the size: "a\nb\n" gives {"a","b"}, while
  // "a\n\nb" keeps the empty middle line as {"a","","b"}.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace quorl::test
