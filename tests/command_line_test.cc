// The command line of the real binary: usage errors, option values, the panic mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_run.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

const std::string USAGE =
    "USAGE: quorl [options] script\n"
    "--job job-name: The job to run. The job main is run if not specified\n"
    "--rebuild: If specified, all dependent jobs are run\n"
    "--automated: If specified, the build is performed in an automated way\n"
    "--server-user-list server-list: Optionally used to specify an ssh user/server list\n"
    "script: The script containing the main job or the specified job\n";

test::RunResult run_quorl(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), QUORL_BINARY);
  test::RunOptions options;
  options.cwd = cwd;
  return test::run_program(args, options);
}

TEST(CommandLine, UsageErrors) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--job", "build.qs"},
      {"--server-user-list", "build.qs"},
      {"--rebuilt", "build.qs"},
      {"extra", "build.qs"},
      {"--automated", "--panic", "build.qs"},
      {"--job=main", "build.qs"},
      {"--reb", "build.qs"},
      {"--help", "build.qs"},
      {"-h", "build.qs"},
      {"--version", "build.qs"},
  };
  test::TempDir dir;
  for (const auto& args : rows) {
    test::RunResult r = run_quorl(args, dir.path());
    std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(r.exit_status, 1) << shown;
    EXPECT_EQ(r.err, USAGE) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

// Accepted command lines get as far as reading the script (which does not exist here): the
// last argument is always the script path, whatever it looks like.
TEST(CommandLine, LastArgumentIsTheScript) {
  struct Row {
    std::vector<std::string> args;
    std::string script;
  };
  const Row rows[] = {
      {{"--rebuild"}, "--rebuild"},
      {{"missing.qs"}, "missing.qs"},
      {{"--job", "a", "--job", "b", "missing.qs"}, "missing.qs"},
      {{"--job", "--rebuild", "missing.qs"}, "missing.qs"},
      {{"--automated", "--rebuild", "--server-user-list", "u@h", "--automated", "x"}, "x"},
      {{"--rebuild", "--help"}, "--help"},
      {{"--automated", "--version"}, "--version"},
  };
  test::TempDir dir;
  for (const Row& row : rows) {
    test::RunResult r = run_quorl(row.args, dir.path());
    EXPECT_EQ(r.exit_status, 1) << row.script;
    EXPECT_EQ(r.err, "") << row.script;
    EXPECT_EQ(r.out.rfind("Cannot parse " + row.script + ", ", 0), 0u) << r.out;
  }
}

// The same command lines with the script present: it is read, whatever its name looks like.
TEST(CommandLine, ScriptNamedLikeAnOptionIsRead) {
  const std::vector<std::vector<std::string>> rows = {
      {"--rebuild"},
      {"--job", "--job", "--rebuild"},
      {"--server-user-list", "u@h", "--automated", "--rebuild"},
  };
  for (const auto& args : rows) {
    test::TempDir dir;
    test::write_file(dir / "--rebuild", "");
    test::RunResult r = run_quorl(args, dir.path());
    EXPECT_TRUE(test::went_on_to_scheduling(r.out)) << r.out << args.size();
    EXPECT_EQ(r.err, "") << args.size();
    EXPECT_EQ(r.exit_status, 1) << args.size();
  }
}

// Asked alone, "--help", "-h" and "--version" answer on standard output and succeed; quorl
// and quorld tell the same version.
TEST(CommandLine, HelpAndVersionAnswerAlone) {
  const test::RunResult daemon = test::run_program({QUORLD_BINARY, "--version"});
  ASSERT_EQ(daemon.out.rfind("quorld ", 0), 0u) << daemon.out;
  const std::string version = daemon.out.substr(7);
  const struct {
    std::string arg;
    std::string out;
  } rows[] = {
      {"--help", USAGE},
      {"-h", USAGE},
      {"--version", "quorl " + version},
  };
  test::TempDir dir;
  for (const auto& row : rows) {
    test::RunResult r = run_quorl({row.arg}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << row.arg;
    EXPECT_EQ(r.out, row.out) << row.arg;
    EXPECT_EQ(r.err, "") << row.arg;
  }
}

TEST(CommandLine, PanicOnlyAsFirstArgument) {
  test::TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--panic"}, {"--panic", "--bogus", "x", "y"}}) {
    test::RunResult r = run_quorl(args, dir.path());
    // The report stands in for a run that failed.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("Panicking...\n", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace quorl
