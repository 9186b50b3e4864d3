// Runs quorl on one script written into a fresh directory, for the script tests.
#pragma once

#include <cstdlib>
#include <string>

#include "support/fuzz_seed.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {

/// What the run sequence prints when the script was read and went on to scheduling, for a
/// script without a job or project named main.
inline const std::string PARSED =
    "Scheduling jobs\n"
    "Cannot start the client, error The job main cannot be found\n";

/// True when `out` shows that the script was read and the run went on to scheduling, whatever
/// scheduling then found.
inline bool went_on_to_scheduling(const std::string& out) {
  return out.rfind("Scheduling jobs\n", 0) == 0;
}

/// Writes `content` to `name` in `dir` and runs quorl --automated `name` there.
inline RunResult run_script(const TempDir& dir, const std::string& content,
                            const std::string& name = "build.txt") {
  write_file(dir / name, content);
  save_fuzz_seed("script", content);
  RunOptions options;
  options.cwd = dir.path();
  return run_program({QUORL_BINARY, "--automated", name}, options);
}

/// The expected output of a failed parse of `name`: "@" in `text` stands for the directory.
inline std::string parse_failure(const TempDir& dir, const std::string& text,
                                 const std::string& name = "build.txt") {
  char* real = realpath(dir.path().c_str(), nullptr);
  std::string directory = real != nullptr ? real : dir.path();
  std::free(real);
  std::string expanded;
  for (char c : text) {
    if (c == '@') {
      expanded += directory;
    } else {
      expanded += c;
    }
  }
  return "Cannot parse " + name + ", " + expanded + "\n";
}

/// One row of a script table: the script's bytes and the error text ("" when it parses).
struct ScriptCase {
  std::string script;
  std::string error;
};

/// Runs every row and checks output and status.
inline void run_script_cases(const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& row : cases) {
    TempDir dir;
    RunResult result = run_script(dir, row.script);
    if (row.error.empty()) {
      EXPECT_TRUE(went_on_to_scheduling(result.out)) << result.out << "script: " << row.script;
      // A script with a job to run builds it (status 0); one without fails to start (1).
      const bool ran = result.out.find("Running jobs\n") != std::string::npos;
      EXPECT_EQ(result.exit_status, ran ? 0 : 1) << "script: " << row.script;
    } else {
      EXPECT_EQ(result.out, parse_failure(dir, row.error)) << "script: " << row.script;
      EXPECT_EQ(result.exit_status, 1) << "script: " << row.script;
    }
    EXPECT_EQ(result.err, "") << "script: " << row.script;
  }
}

}  // namespace quorl::test
