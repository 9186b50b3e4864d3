// The two timings of the script benchmarks: quorl reading a script with its imports, and
// `wc -l` over the same files, the floor of touching every byte once.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "script/script.h"
#include "script/script_parser.h"
#include "text/segmented_path.h"

namespace quorl::bench {

/// Seconds that `wc -l` takes over `files`, its output discarded. Exits on a failed start.
inline double wc_seconds(const std::vector<std::string>& files) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<const char*> argv = {"wc", "-l"};
  for (const std::string& file : files) argv.push_back(file.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "wc", &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
    std::perror("wc");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Seconds that reading and closing the script at `path` takes. Exits when it fails: the
/// time of a failed parse means nothing.
inline double parse_seconds(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  SegmentedPath base;
  path_init(&base);
  {
    OwnedScript script;
    ScopedErrorText error;
    if (!script.ready() || !load_script(script.get(), &base, path.c_str(), error.get())) {
      std::fprintf(stderr, "parse failed: %s\n", script.ready() ? error.text() : "Insufficient memory");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorl::bench
