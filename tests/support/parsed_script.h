// A script parsed from text written into a fresh directory, for unit tests of the parts that
// use the script model.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "script/block_frame.h"
#include "script/job_block.h"
#include "script/job_prepare.h"
#include "script/script_parser.h"
#include "script/step_block.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {

/// Parses `content` written to `name` below a fresh directory; the Script lives with the
/// object. A parse failure leaves its text in `error`.
class ParsedScript {
 public:
  explicit ParsedScript(const std::string& content, const std::string& name = "build.txt") {
    EXPECT_TRUE(init_script(&script));
    const std::filesystem::path file = dir_ / name;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, content);
    SegmentedPath base;
    path_init(&base);
    ScopedErrorText failure;
    if (!load_script(&script, &base, file.c_str(), failure.get())) error = failure.text();
    char* real = realpath(dir_.path().c_str(), nullptr);
    directory = real;
    std::free(real);
  }
  ~ParsedScript() { release_script(&script); }
  ParsedScript(const ParsedScript&) = delete;
  ParsedScript& operator=(const ParsedScript&) = delete;

  /// The job `name`, or null.
  Job* job(const char* name) { return reinterpret_cast<Job*>(find_named_block(&script, name)); }
  /// The step `name`, or null.
  Step* step(const char* name) { return reinterpret_cast<Step*>(find_named_block(&script, name)); }

  /// The job `name`, prepared as the scheduler prepares it; null on failure (with a test failure).
  Job* prepared_job(const char* name) {
    Job* found = job(name);
    if (found == nullptr) {
      ADD_FAILURE() << "no job " << name << ": " << error;
      return nullptr;
    }
    ErrorText failure{};
    if (!prepare_job(found, &failure)) {
      ADD_FAILURE() << "cannot prepare " << name;
      return nullptr;
    }
    return found;
  }

  Script script;
  std::string error;
  std::string directory;  // the real path of the fresh directory

 private:
  TempDir dir_;
};

}  // namespace quorl::test
