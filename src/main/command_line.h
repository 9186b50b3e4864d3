// The command line: options, the script path and the usage text.
#pragma once

namespace quorl {

/// What the option scan found. Set once before any thread starts.
struct CommandLine {
  const char* job_name = nullptr;  // null: the job named "main"
  bool rebuild = false;
  bool automated = false;
  const char* server_user_list = nullptr;
  const char* script_path = nullptr;
};

enum class ScanResult { RUN, USAGE, PANIC, HELP, VERSION };

/// Scans `argv` (`argc` counts the program name). USAGE when the usage text must be shown
/// as an error, PANIC when "--panic" is the first argument, HELP for "--help" or "-h" and
/// VERSION for "--version" when given alone.
ScanResult scan_command_line(int argc, char** argv, CommandLine* out);

/// The usage text, without its final newline.
extern const char USAGE_TEXT[];

}  // namespace quorl
