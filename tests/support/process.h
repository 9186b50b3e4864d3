// Runs a real program for a test and collects what it printed and how it ended.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorl::test {

struct RunOptions {
  std::string cwd;                                            // empty: the test's own
  std::vector<std::pair<std::string, std::string>> set_env;   // added or replaced
  std::vector<std::string> unset_env;
  std::optional<rlimit> descriptor_limit;  // RLIMIT_NOFILE for the child, which then inherits
                                           // only descriptors 0 to 2
  std::string stdin_text;                                      // fed to standard input
  int timeout_seconds = 60;                                    // the child is killed after it
  std::optional<std::pair<uid_t, gid_t>> user;  // the child drops to this user and group (with
                                                // no supplementary groups) before it starts
};

struct RunResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string out;
  std::string err;
};

/// Runs `argv` (argv[0] is the program path) and waits for it.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
/// Writes a whole file, creating parent directories; fails the test on error.
void write_file(const std::string& path, const std::string& content);
/// `text` cut at each newline; a final newline gives no empty last line.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace quorl::test
