#include "main/command_line.h"

#include <cstring>

namespace quorl {

const char USAGE_TEXT[] =
    "USAGE: quorl [options] script\n"
    "--job job-name: The job to run. The job main is run if not specified\n"
    "--rebuild: If specified, all dependent jobs are run\n"
    "--automated: If specified, the build is performed in an automated way\n"
    "--server-user-list server-list: Optionally used to specify an ssh user/server list\n"
    "script: The script containing the main job or the specified job";

ScanResult scan_command_line(int argc, char** argv, CommandLine* out) {
  if (argc < 2) return ScanResult::USAGE;
  if (std::strcmp(argv[1], "--panic") == 0) return ScanResult::PANIC;
  // Asked alone, these answer the question instead of naming a script; anywhere else they
  // are what they always were (an unknown option, or the script's name when last).
  if (argc == 2) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      return ScanResult::HELP;
    }
    if (std::strcmp(argv[1], "--version") == 0) return ScanResult::VERSION;
  }
  const char** expected = nullptr;  // where the next argument goes when an option takes a value
  for (int i = 1; i < argc - 1; ++i) {
    const char* arg = argv[i];
    if (expected != nullptr) {
      *expected = arg;
      expected = nullptr;
    } else if (std::strcmp(arg, "--rebuild") == 0) {
      out->rebuild = true;
    } else if (std::strcmp(arg, "--automated") == 0) {
      out->automated = true;
    } else if (std::strcmp(arg, "--job") == 0) {
      expected = &out->job_name;
    } else if (std::strcmp(arg, "--server-user-list") == 0) {
      expected = &out->server_user_list;
    } else {
      return ScanResult::USAGE;
    }
  }
  // A value still expected would have been the script path.
  if (expected != nullptr) return ScanResult::USAGE;
  out->script_path = argv[argc - 1];
  return ScanResult::RUN;
}

}  // namespace quorl
