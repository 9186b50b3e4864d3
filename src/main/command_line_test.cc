/*
 * Drives scan_command_line through a table of argument lists, building an argv like the program's
 * own, and checks the result; every field it filled is checked too, but only when the result is
 * RUN.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

// Null prints as "(none)", so a failure message shows which field was unset.
const char* shown(const char* text) { return text != nullptr ? text : "(none)"; }

TEST(ScanCommandLine, Table) {
  struct Row {
    std::vector<const char*> args;  // after the program name
    ScanResult result;
    const char* job_name;
    const char* server_user_list;
    bool rebuild;
    bool automated;
    const char* script_path;
  };
  // The last argument is always the script, even when it looks like an option, so "--rebuild"
  // alone is a script. --help, -h and --version count only when alone, and --panic only when
  // first. A value option swallows the next argument whatever it is, and the last repeat wins. An
  // option still waiting for a value takes the script path, giving USAGE.
  const Row rows[] = {
      {{}, ScanResult::USAGE, nullptr, nullptr, false, false, nullptr},
      {{"--panic"}, ScanResult::PANIC, nullptr, nullptr, false, false, nullptr},
      {{"--panic", "--bogus", "x"}, ScanResult::PANIC, nullptr, nullptr, false, false, nullptr},
      {{"--rebuild"}, ScanResult::RUN, nullptr, nullptr, false, false, "--rebuild"},
      {{"--help"}, ScanResult::HELP, nullptr, nullptr, false, false, nullptr},
      {{"-h"}, ScanResult::HELP, nullptr, nullptr, false, false, nullptr},
      {{"--version"}, ScanResult::VERSION, nullptr, nullptr, false, false, nullptr},
      {{"--help", "s"}, ScanResult::USAGE, nullptr, nullptr, false, false, nullptr},
      {{"--version", "s"}, ScanResult::USAGE, nullptr, nullptr, false, false, nullptr},
      {{"--rebuild", "--help"}, ScanResult::RUN, nullptr, nullptr, true, false, "--help"},
      {{"--automated", "-h"}, ScanResult::RUN, nullptr, nullptr, false, true, "-h"},
      {{"--job", "s"}, ScanResult::USAGE, nullptr, nullptr, false, false, nullptr},
      {{"--server-user-list", "s"}, ScanResult::USAGE, nullptr, nullptr, false, false, nullptr},
      {{"--job", "a", "--job", "b", "s"}, ScanResult::RUN, "b", nullptr, false, false, "s"},
      {{"--job", "--rebuild", "s"}, ScanResult::RUN, "--rebuild", nullptr, false, false, "s"},
      {{"--server-user-list", "u@h", "--automated", "--rebuild", "s"},
       ScanResult::RUN, nullptr, "u@h", true, true, "s"},
      {{"--server-user-list", "x", "--server-user-list", "y", "s"},
       ScanResult::RUN, nullptr, "y", false, false, "s"},
      {{"--rebuild", "--rebuild", "--automated"}, ScanResult::RUN, nullptr, nullptr, true, false,
       "--automated"},
      {{"--automated", "--panic", "s"}, ScanResult::USAGE, nullptr, nullptr, false, true, nullptr},
      {{"--job=main", "s"}, ScanResult::USAGE, nullptr, nullptr, false, false, nullptr},
      {{"word", "s"}, ScanResult::USAGE, nullptr, nullptr, false, false, nullptr},
  };
  for (const Row& row : rows) {
    // The trailing null matches a real argv and is left out of argc.
    std::vector<char*> argv = {const_cast<char*>("quorl")};
    for (const char* arg : row.args) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    CommandLine line;
    std::string label = row.args.empty() ? "(none)" : std::string(row.args[0]) + " ...";
    ScanResult result = scan_command_line(static_cast<int>(argv.size() - 1), argv.data(), &line);
    EXPECT_EQ(result, row.result) << label;
    // Fields are compared only for RUN; a scan that stops partway, like "--automated --panic s",
    // may already have set some of them.
    if (result != ScanResult::RUN) continue;
    EXPECT_STREQ(shown(line.job_name), shown(row.job_name)) << label;
    EXPECT_STREQ(shown(line.server_user_list), shown(row.server_user_list)) << label;
    EXPECT_EQ(line.rebuild, row.rebuild) << label;
    EXPECT_EQ(line.automated, row.automated) << label;
    EXPECT_STREQ(shown(line.script_path), shown(row.script_path)) << label;
  }
}

}  // namespace
}  // namespace quorl
