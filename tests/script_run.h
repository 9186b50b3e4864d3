// Runs quorl on one script written into a fresh directory, for the script tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/background.h"
#include "support/fuzz_seed.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {

/// What the run sequence prints when the script was read and went on to scheduling, for a
/// script without a job or project named main.
inline const std::string PARSED =
    "Scheduling jobs\n"
    "Cannot start the client, error The job main cannot be found\n";

/// What running `project` prints when it names no job.
inline std::string no_jobs(const std::string& project) {
  return "Cannot start the client, error The project " + project +
         " has no jobs to build or test\n";
}

/// What running `job` prints when the script has no job or project of that name.
inline std::string not_found(const std::string& job) {
  return "Cannot start the client, error The job " + job + " cannot be found\n";
}

/// What running a target prints when the inputs in `missing` (path, the job needing it) are
/// neither on disk nor made by a job.
inline std::string missing_inputs(
    const std::vector<std::pair<std::string, std::string>>& missing) {
  std::string text = "Cannot start the client, error ";
  for (const auto& [path, job] : missing) {
    text += "The file " + path + " needed by " + job + " is missing\n";
  }
  return text;
}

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

/// The XML attribute `name` of the element in `line`, unescaped; empty when it has none.
inline std::string xml_attribute(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t start = line.find(key);
  if (start == std::string::npos) return "";
  const size_t end = line.find('"', start + key.size());
  std::string value = line.substr(start + key.size(), end - start - key.size());
  static const std::pair<const char*, const char*> ENTITIES[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : ENTITIES) {
    for (size_t at = value.find(entity); at != std::string::npos; at = value.find(entity, at + 1)) {
      value.replace(at, std::strlen(entity), text);
    }
  }
  return value;
}

/// What a run did, as a user sees it: the lines quorl printed beyond its progress lines and
/// the jobs' outcome lines (and those of ssh); then, from build_log.xml, each path of a machine
/// that failed, with its hops and errors, sorted; then each job by name ("job NAME
/// (CONCURRENCY)", with its development environment and the reason it could not start where
/// there is one) with its commands as they were sent ("  executable | parameter ...").
inline std::string what_ran(const TempDir& dir, const std::string& out) {
  static const std::set<std::string> PROGRESS = {
      "Scheduling jobs", "Running jobs", "Generating the build log",
      "All jobs successfully completed", "At least one job failed", "All output is already made"};
  std::string printed;
  for (const std::string& line : split_lines(out)) {
    // A job's outcome line; the build log below tells what the job did. What ssh says of a
    // host it cannot reach depends on the resolver; the build log tells which hop failed.
    const bool outcome = line.rfind("The job ", 0) == 0;
    const bool from_ssh = line.find(": ssh: ") != std::string::npos;
    if (!outcome && !from_ssh && PROGRESS.count(line) == 0) printed += line + "\n";
  }
  std::set<std::string> machines;  // the paths of a path list are tried in no fixed order
  std::map<std::string, std::string> jobs;
  std::string* current = nullptr;
  std::string machine;
  for (const std::string& raw : split_lines(read_file(dir / "build_log.xml"))) {
    const std::string line = raw.substr(std::min(raw.find('<'), raw.size()));
    if (line.rfind("<qn:machine ", 0) == 0) {
      machine = "machine " + xml_attribute(line, "name") + ":";
    } else if (line.rfind("<qn:hop ", 0) == 0) {
      machine += " " + xml_attribute(line, "url");
    } else if (line.rfind("<qn:error ", 0) == 0 && !machine.empty()) {
      const size_t text = line.find('>') + 1;
      machine += " (" + line.substr(text, line.find('<', text) - text) + ")";
    } else if (line == "</qn:machine>") {
      if (machine.find(" (") != std::string::npos) machines.insert(machine + "\n");
      machine.clear();
    } else if (line.rfind("<qn:job ", 0) == 0) {
      std::string job = "job " + xml_attribute(line, "name") + " (" +
                        xml_attribute(line, "concurrency");
      const std::string environment = xml_attribute(line, "DevelopmentEnvironment");
      if (!environment.empty()) job += ", development environment \"" + environment + "\"";
      job += ")";
      const std::string reason = xml_attribute(line, "ErrorReason");
      if (!reason.empty()) job += ": " + reason;
      current = &jobs[job + "\n"];
    } else if (line.rfind("<qn:command ", 0) == 0 && current != nullptr) {
      *current += "  " + xml_attribute(line, "executable");
      if (line.ends_with("/>")) *current += "\n";
    } else if (line.rfind("<qn:parameter ", 0) == 0 && current != nullptr) {
      *current += " | " + xml_attribute(line, "value");
    } else if (line == "</qn:command>" && current != nullptr) {
      *current += "\n";
    }
  }
  std::string ran = printed;
  for (const std::string& line : machines) ran += line;
  for (const auto& [name, commands] : jobs) ran += name + commands;
  return ran;
}

/// One row of a script table: the script's bytes and the error text ("" when it parses). A
/// script that parses is run a second time with `--job target`, its machine lines "h" and
/// "build1" pointing at a quorld on loopback, and `ran` is what that run did (what_ran).
struct ScriptCase {
  std::string script;
  std::string error;
  std::string target = {};
  std::string ran = {};
};

/// Runs `script` with `--job target` in a fresh directory, beside `files` (name, content),
/// where the machines "h" and "build1" are `quorld`, and returns what the run did.
inline std::string run_target(const LoopbackQuorld& quorld, const std::string& script,
                              const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& files = {}) {
  TempDir dir;
  for (const auto& [name, content] : files) write_file(dir / name, content);
  const std::string machines = "machine h\n    path\n        " + quorld.url() +
                               "\nmachine build1\n    path\n        " + quorld.url() + "\n";
  write_file(dir / "build.txt", machines + script);
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = {{"TMPDIR", dir.path()}};
  const RunResult result =
      run_program({QUORL_BINARY, "--automated", "--job", target, "build.txt"}, options);
  // A job that fails (these jobs often make no files) is summed up on standard error.
  if (result.exit_status == 0) {
    EXPECT_EQ(result.err, "") << "script: " << script;
  }
  return what_ran(dir, result.out);
}

/// A quorld for the runs of one table, started with the first run that needs it.
class TableQuorld {
 public:
  const LoopbackQuorld& get() {
    if (quorld_ == nullptr) {
      dir_ = std::make_unique<TempDir>();
      quorld_ = std::make_unique<LoopbackQuorld>(
          QUORLD_BINARY, dir_->path(), std::vector<std::string>{},
          std::vector<std::pair<std::string, std::string>>{{"TMPDIR", dir_->path()}});
    }
    return *quorld_;
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<LoopbackQuorld> quorld_;  // stopped before its directory goes
};

/// Runs every row and checks output and status, and what a script that parses makes happen.
inline void run_script_cases(const std::vector<ScriptCase>& cases) {
  TableQuorld quorld;
  for (const ScriptCase& row : cases) {
    TempDir dir;
    RunResult result = run_script(dir, row.script);
    if (row.error.empty()) {
      EXPECT_TRUE(went_on_to_scheduling(result.out)) << result.out << "script: " << row.script;
      // A script with a job to run tries its machines, which these scripts never reach: the
      // build fails and says why on standard error. One without a job fails to start.
      const bool ran = result.out.find("Running jobs\n") != std::string::npos;
      EXPECT_EQ(result.exit_status, 1) << "script: " << row.script;
      if (ran) {
        EXPECT_NE(result.err.find("Build log: "), std::string::npos) << result.err;
        result.err.clear();
      }
      // Parsing is not enough: the script must do what it says.
      EXPECT_FALSE(row.target.empty()) << "no target for script: " << row.script;
      if (!row.target.empty()) {
        EXPECT_EQ(run_target(quorld.get(), row.script, row.target), row.ran)
            << "script: " << row.script;
      }
    } else {
      EXPECT_EQ(result.out, parse_failure(dir, row.error)) << "script: " << row.script;
      EXPECT_EQ(result.exit_status, 1) << "script: " << row.script;
    }
    EXPECT_EQ(result.err, "") << "script: " << row.script;
  }
}

}  // namespace quorl::test
