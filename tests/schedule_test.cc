// Scheduling seen from outside: which jobs a run finds to do, on real files with real
// modification times down to the nanosecond, and every message of a scheduling failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

const std::string ALL_MADE = "Scheduling jobs\nAll output is already made\n";
// The jobs run on a machine that can never be reached (an agent needs a server in front of it),
// so a run that had to build ends without touching any network.
const std::string MACHINE = "machine nowhere\n    path list\n        qni://nowhere\n\n";
// The machine cannot be reached: a build that runs fails (status 1).
const std::string MUST_RUN =
    "Scheduling jobs\nRunning jobs\nGenerating the build log\nAt least one job failed\n";

std::string cannot_start(const std::string& reason) {
  return "Scheduling jobs\nCannot start the client, error " + reason + "\n";
}

/// A job block on the machine "nowhere" (MACHINE).
std::string job(const std::string& name, const std::vector<std::string>& inputs,
                const std::vector<std::string>& outputs) {
  std::string text = "job " + name + "\n    machine\n        nowhere\n";
  if (!inputs.empty()) text += "    inputs\n";
  for (const std::string& input : inputs) text += "        " + input + "\n";
  if (!outputs.empty()) text += "    outputs\n";
  for (const std::string& output : outputs) text += "        " + output + "\n";
  return text;
}

/// A project block with its build and test lists.
std::string project(const std::string& name, const std::vector<std::string>& build,
                    const std::vector<std::string>& tests = {}) {
  std::string text = "project " + name + "\n    build\n";
  for (const std::string& entry : build) text += "        " + entry + "\n";
  text += "    test\n";
  for (const std::string& entry : tests) text += "        " + entry + "\n";
  return text;
}

/// A file and its modification time (seconds and nanoseconds).
struct FileAt {
  std::string path;
  time_t seconds;
  long nanoseconds = 0;
};

void make_files(const TempDir& dir, const std::vector<FileAt>& files) {
  for (const FileAt& file : files) {
    write_file(dir / file.path, "content of " + file.path + "\n");
    const timespec times[2] = {{file.seconds, file.nanoseconds}, {file.seconds, file.nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / file.path).c_str(), times, 0), 0) << file.path;
  }
}

struct ScheduleCase {
  const char* what;
  std::string script;
  std::vector<FileAt> files;
  std::vector<std::string> options;  // before the script path
  std::string out;
  int status;
};

RunResult run_in(const TempDir& dir, const std::vector<std::string>& options,
                 const std::string& script_path, const std::string& cwd, RunOptions run = {}) {
  std::vector<std::string> argv = {QUORL_BINARY, "--automated"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(script_path);
  run.cwd = cwd.empty() ? dir.path() : cwd;
  return run_program(argv, run);
}

void run_cases(const std::vector<ScheduleCase>& cases) {
  for (const ScheduleCase& row : cases) {
    TempDir dir;
    write_file(dir / "build.txt", MACHINE + row.script);
    make_files(dir, row.files);
    const RunResult result = run_in(dir, row.options, "build.txt", "");
    EXPECT_EQ(result.out, row.out) << row.what;
    EXPECT_EQ(result.exit_status, row.status) << row.what;
    // A build that ran tried a machine that cannot be reached: standard error says so.
    EXPECT_EQ(result.err.find("Build log: ") != std::string::npos, row.out == MUST_RUN)
        << row.what << result.err;
    // Only a build that ran writes its log.
    EXPECT_EQ(access((dir / "build_log.xml").c_str(), F_OK) == 0, row.out == MUST_RUN) << row.what;
  }
}

const std::string COMPILE = job("compile", {"x.c"}, {"x.o"});

TEST(Schedule, UpToDateJobsAreSkipped) {
  run_cases({
      {"output newer than input", COMPILE + project("main", {"compile"}),
       {{"x.c", 100}, {"x.o", 200}}, {}, ALL_MADE, 0},
      {"output older than input", COMPILE + project("main", {"compile"}),
       {{"x.c", 200}, {"x.o", 100}}, {}, MUST_RUN, 1},
      {"output missing", COMPILE + project("main", {"compile"}), {{"x.c", 100}}, {}, MUST_RUN, 1},
      {"equal times to the nanosecond count as up to date", COMPILE + project("main", {"compile"}),
       {{"x.c", 100, 123456789}, {"x.o", 100, 123456789}}, {}, ALL_MADE, 0},
      {"one nanosecond older", COMPILE + project("main", {"compile"}),
       {{"x.c", 100, 123456789}, {"x.o", 100, 123456788}}, {}, MUST_RUN, 1},
      {"the newest input counts", job("link", {"a.o", "b.o"}, {"app"}) + project("main", {"link"}),
       {{"a.o", 100}, {"b.o", 300}, {"app", 200}}, {}, MUST_RUN, 1},
      {"--rebuild runs everything", COMPILE + project("main", {"compile"}),
       {{"x.c", 100}, {"x.o", 200}}, {"--rebuild"}, MUST_RUN, 1},
      {"--job forces the named job", COMPILE, {{"x.c", 100}, {"x.o", 200}}, {"--job", "compile"},
       MUST_RUN, 1},
      {"a job without inputs always runs", job("stamp", {}, {"stamp.txt"}) + project("main", {"stamp"}),
       {{"stamp.txt", 100}}, {}, MUST_RUN, 1},
      {"a job without outputs always runs", job("check", {"x.c"}, {}) + project("main", {"check"}),
       {{"x.c", 100}}, {}, MUST_RUN, 1},
      {"test jobs are never skipped", COMPILE + project("main", {}, {"compile"}),
       {{"x.c", 100}, {"x.o", 200}}, {}, MUST_RUN, 1},
      {"nor is anything reached through a test entry",
       COMPILE + project("inner", {"compile"}) + project("main", {}, {"inner"}),
       {{"x.c", 100}, {"x.o", 200}}, {}, MUST_RUN, 1},
      {"a job in both lists counts at its first appearance, in the build list",
       COMPILE + project("main", {"compile"}, {"compile"}), {{"x.c", 100}, {"x.o", 200}}, {},
       ALL_MADE, 0},
      {"a project met twice is skipped", COMPILE + project("inner", {"compile"}) +
       project("main", {"inner", "inner"}), {{"x.c", 100}, {"x.o", 200}}, {}, ALL_MADE, 0},
  });
}

const std::string CHAIN = job("compile", {"x.c"}, {"x.o"}) + job("link", {"x.o"}, {"x.exe"});

TEST(Schedule, UpToDateProducersReleaseTheirConsumers) {
  run_cases({
      {"both up to date", CHAIN + project("main", {"compile", "link"}),
       {{"x.c", 1}, {"x.o", 2}, {"x.exe", 3}}, {}, ALL_MADE, 0},
      {"consumer listed first", CHAIN + project("main", {"link", "compile"}),
       {{"x.c", 1}, {"x.o", 2}, {"x.exe", 3}}, {}, ALL_MADE, 0},
      {"released consumer out of date", CHAIN + project("main", {"compile", "link"}),
       {{"x.c", 1}, {"x.o", 3}, {"x.exe", 2}}, {}, MUST_RUN, 1},
      {"producer out of date: the consumer waits", CHAIN + project("main", {"compile", "link"}),
       {{"x.c", 3}, {"x.o", 2}, {"x.exe", 4}}, {}, MUST_RUN, 1},
      {"the producer's output need not exist yet", CHAIN + project("main", {"compile", "link"}),
       {{"x.c", 1}}, {}, MUST_RUN, 1},
  });
}

TEST(Schedule, SchedulingFailures) {
  run_cases({
      {"no main", COMPILE, {}, {}, cannot_start("The job main cannot be found"), 1},
      {"unknown job", COMPILE, {}, {"--job", "nothing"},
       cannot_start("The job nothing cannot be found"), 1},
      {"not a job or project", "file list sources\n    files\n        x.c\n", {},
       {"--job", "sources"}, cannot_start("sources is not a job or project"), 1},
      {"no jobs at all", project("main", {}), {}, {},
       cannot_start("The project main has no jobs to build or test"), 1},
      {"two producers", job("a", {"x.c"}, {"out.o"}) + job("b", {"y.c"}, {"out.o"}) +
       project("main", {"a", "b"}), {{"x.c", 1}, {"y.c", 1}}, {},
       cannot_start("The jobs a and b both create out.o"), 1},
      {"one missing input", COMPILE + project("main", {"compile"}), {}, {},
       cannot_start("The file x.c needed by compile is missing"), 1},
      {"a component that is no directory", job("compile", {"x.c/y.c"}, {"x.o"}) +
       project("main", {"compile"}), {{"x.c", 1}}, {},
       cannot_start("The file x.c/y.c needed by compile is missing"), 1},
      {"a file of time 0 counts as missing", COMPILE + project("main", {"compile"}),
       {{"x.c", 0}}, {}, cannot_start("The file x.c needed by compile is missing"), 1},
      {"the missing file names the first job that needs it",
       job("a", {"x.c"}, {"a.o"}) + job("b", {"x.c"}, {"b.o"}) + project("main", {"b", "a"}), {}, {},
       cannot_start("The file x.c needed by b is missing"), 1},
      // c takes z from a, which moves a to the waiting list: newest first, c, a, b.
      {"jobs waiting for each other", job("a", {"z"}, {"x"}) + job("b", {"x"}, {"y"}) +
       job("c", {"y"}, {"z"}) + project("main", {"a", "b", "c"}), {}, {},
       cannot_start("The following jobs cannot run because at least one input file is another "
                    "job's output:\nc\na\nb"), 1},
      {"a job waiting for itself", job("self", {"x"}, {"x"}) + project("main", {"self"}), {}, {},
       cannot_start("The following jobs cannot run because at least one input file is another "
                    "job's output:\nself"), 1},
      // Once the up-to-date job is skipped nothing is ready, yet b and c never ran.
      {"jobs waiting for each other behind an up-to-date job",
       COMPILE + job("b", {"y"}, {"z"}) + job("c", {"z"}, {"y"}) +
       project("main", {"compile", "b", "c"}), {{"x.c", 1}, {"x.o", 2}}, {},
       cannot_start("The following jobs cannot run because at least one input file is another "
                    "job's output:\nc\nb"), 1},
  });
}

TEST(Schedule, MissingInputsAreListedLineByLine) {
  TempDir dir;
  write_file(dir / "build.txt", MACHINE + job("compile", {"x.c", "y.c"}, {"x.o"}) + job("other", {"x.c"}, {"o"}) +
                                    project("main", {"compile", "other"}));
  const RunResult result = run_in(dir, {}, "build.txt", "");
  const std::string x = "The file x.c needed by compile is missing";
  const std::string y = "The file y.c needed by compile is missing";
  // One line per file, in the order the script first needs them; no newline before the first.
  EXPECT_EQ(result.out, cannot_start(x + "\n" + y));
  EXPECT_EQ(result.exit_status, 1);
}

TEST(Schedule, UnreadableInputStopsTheCheck) {
  TempDir dir;
  write_file(dir / "build.txt", MACHINE + COMPILE + project("main", {"compile"}));
  make_files(dir, {{"x.c", 100}});
  ASSERT_EQ(chmod((dir / "x.c").c_str(), 0), 0);
  RunOptions options;
  if (geteuid() == 0) {
    // Root reads every file: quorl runs as nobody instead, in a directory it may enter.
    options.user = {65534, 65534};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  const RunResult result = run_in(dir, {}, "build.txt", "", options);
  EXPECT_EQ(result.out, cannot_start("Cannot check if x.c exists, error 13"));
  EXPECT_EQ(result.exit_status, 1);
}

TEST(Schedule, ReleasedInputThatVanishedFailsAfterScheduling) {
  TempDir dir;
  write_file(dir / "build.txt", MACHINE + CHAIN + project("main", {"compile", "link"}));
  make_files(dir, {{"x.c", 1}, {"x.o", 2}, {"x.exe", 3}});
  RunOptions options;
  options.set_env = {{"LD_PRELOAD", QUORL_REMOVE_AFTER_CHECK},
                     {"QUORL_TEST_REMOVE_AFTER_CHECK", "x.o"},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  const RunResult result = run_in(dir, {}, "build.txt", "", options);
  EXPECT_EQ(result.out, cannot_start("The input file x.o cannot be used after scheduling, error 2"));
  EXPECT_EQ(result.exit_status, 1);
}

// A chain of five jobs in one directory, each reading the file the one before made: the made
// files are looked at again, early and late in the chain alike, and a later look still tells a
// file gone or newer than what was made from it.
TEST(Schedule, EveryReleasedInputOfAChainIsLookedAtAgain) {
  std::string script = job("j1", {"x0"}, {"x1"});
  for (int k = 2; k <= 5; ++k) {
    script += job("j" + std::to_string(k), {"x" + std::to_string(k - 1)}, {"x" + std::to_string(k)});
  }
  script += project("main", {"j1", "j2", "j3", "j4", "j5"});
  struct Row {
    const char* what;
    const char* vanishes;  // after quorl has seen it there; "" for none
    std::vector<FileAt> files;
    std::string out;
    int status;
  };
  const std::vector<FileAt> in_order = {{"x0", 1}, {"x1", 2}, {"x2", 3}, {"x3", 4}, {"x4", 5}, {"x5", 6}};
  const std::vector<Row> rows = {
      {"all up to date", "", in_order, ALL_MADE, 0},
      {"the first made file vanishes", "x1", in_order,
       cannot_start("The input file x1 cannot be used after scheduling, error 2"), 1},
      {"the third made file vanishes", "x3", in_order,
       cannot_start("The input file x3 cannot be used after scheduling, error 2"), 1},
      {"the last made file read vanishes", "x4", in_order,
       cannot_start("The input file x4 cannot be used after scheduling, error 2"), 1},
      {"a made file late in the chain is newer than its reader's output", "",
       {{"x0", 1}, {"x1", 2}, {"x2", 3}, {"x3", 10}, {"x4", 5}, {"x5", 6}}, MUST_RUN, 1},
  };
  for (const Row& row : rows) {
    TempDir dir;
    write_file(dir / "build.txt", MACHINE + script);
    make_files(dir, row.files);
    RunOptions options;
    options.set_env = {{"LD_PRELOAD", QUORL_REMOVE_AFTER_CHECK},
                       {"QUORL_TEST_REMOVE_AFTER_CHECK", row.vanishes},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const RunResult result = run_in(dir, {}, "build.txt", "", options);
    EXPECT_EQ(result.out, row.out) << row.what;
    EXPECT_EQ(result.exit_status, row.status) << row.what;
  }
}

// Files are named by their path from the current directory, whatever directory a job's files
// share: jobs whose files lie in different directories still meet at the same file.
TEST(Schedule, FilesAreNamedFromTheCurrentDirectory) {
  const std::string objects = job("compile", {"src/a.c"}, {"obj/a.o"}) +
                              job("archive", {"obj/a.o"}, {"obj/lib.a"});
  run_cases({
      {"linked across job roots", objects + project("main", {"compile", "archive"}),
       {{"src/a.c", 1}, {"obj/a.o", 2}, {"obj/lib.a", 3}}, {}, ALL_MADE, 0},
      {"the consumer waits across job roots", objects + project("main", {"compile", "archive"}),
       {{"src/a.c", 1}}, {}, MUST_RUN, 1},
      {"same name in different directories is no clash",
       job("a", {"sub/in.c"}, {"sub/x"}) + job("b", {"in.c"}, {"x"}) + project("main", {"a", "b"}),
       {{"sub/in.c", 1}, {"sub/x", 2}, {"in.c", 1}, {"x", 2}}, {}, ALL_MADE, 0},
      {"a real clash across roots", job("a", {"sub/in.c"}, {"sub/x"}) +
       job("b", {"in.c"}, {"sub/../sub/x"}) + project("main", {"a", "b"}),
       {{"sub/in.c", 1}, {"in.c", 1}}, {}, cannot_start("The jobs a and b both create sub/x"), 1},
      {"missing files named from here", job("a", {"deep/er/in.c"}, {"deep/er/out.o"}) +
       project("main", {"a"}), {}, {}, cannot_start("The file deep/er/in.c needed by a is missing"),
       1},
  });
}

TEST(Schedule, ScriptInAnotherDirectory) {
  struct Row {
    const char* what;
    std::vector<FileAt> files;
    std::string out;
  };
  const std::string script = job("compile", {"x.c", "../shared/h.h"}, {"x.o"}) +
                             project("main", {"compile"});
  const std::vector<Row> rows = {
      {"up to date", {{"sub/x.c", 1}, {"shared/h.h", 1}, {"sub/x.o", 2}}, ALL_MADE},
      {"the files tested are the script's", {{"x.c", 1}, {"shared/h.h", 1}, {"x.o", 2}},
       cannot_start("The file sub/x.c needed by compile is missing")},
      {"header newer", {{"sub/x.c", 1}, {"shared/h.h", 3}, {"sub/x.o", 2}}, MUST_RUN},
  };
  for (const Row& row : rows) {
    TempDir dir;
    write_file(dir / "sub/build.txt", MACHINE + script);
    make_files(dir, row.files);
    const RunResult from_parent = run_in(dir, {}, "sub/build.txt", "");
    EXPECT_EQ(from_parent.out, row.out) << row.what;
    // Run from below, the same files are named with "..".
    std::string below = row.out;
    if (below.find("sub/x.c") != std::string::npos) below.replace(below.find("sub/x.c"), 7, "../sub/x.c");
    const RunResult from_elsewhere = run_in(dir, {}, "../sub/build.txt", dir / "shared");
    EXPECT_EQ(from_elsewhere.out, below) << row.what;
  }
}

// A symbolic link to itself cannot be tested by anyone, the superuser included (error 40).
TEST(Schedule, FilesThatCannotBeTested) {
  struct Row {
    const char* what;
    std::string script;
    std::vector<FileAt> files;
    std::string out;
  };
  const std::string two_outputs = job("compile", {"x.c"}, {"a.o", "loop"}) + project("main", {"compile"});
  const std::vector<Row> rows = {
      {"an input", job("compile", {"loop"}, {"x.o"}) + project("main", {"compile"}), {},
       cannot_start("Cannot check if loop exists, error 40")},
      {"an output after an up-to-date one", two_outputs, {{"x.c", 100}, {"a.o", 200}},
       cannot_start("The output file loop cannot be used during scheduling, error 40")},
      {"an output after one that is older is not tested", two_outputs,
       {{"x.c", 100}, {"a.o", 50}}, MUST_RUN},
  };
  for (const Row& row : rows) {
    TempDir dir;
    write_file(dir / "build.txt", MACHINE + row.script);
    make_files(dir, row.files);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    const RunResult result = run_in(dir, {}, "build.txt", "");
    EXPECT_EQ(result.out, row.out) << row.what;
    EXPECT_EQ(result.exit_status, 1) << row.what;
  }
}

TEST(Schedule, RunSequenceFailuresAfterTheParse) {
  {
    // A job whose file climbs above the root cannot be prepared; the text names the path as
    // the script directory joined with the entry.
    TempDir dir;
    const std::string up = "../../../../../../../../../../../../../../../../../../x.c";
    write_file(dir / "build.txt", MACHINE + job("compile", {up}, {"x.o"}) + project("main", {"compile"}));
    char* real = realpath(dir.path().c_str(), nullptr);
    const std::string written = std::string(real) + "/" + up;
    std::free(real);
    const RunResult result = run_in(dir, {}, "build.txt", "");
    EXPECT_EQ(result.out, cannot_start("Cannot prepare job compile, Cannot normalize input file " +
                                       written));
    EXPECT_EQ(result.exit_status, 1);
  }
  {
    // Standard input, output and error and the two ends of the preparation pipe need five
    // descriptors; with four the pipe cannot be made.
    TempDir dir;
    write_file(dir / "build.txt", MACHINE + COMPILE + project("main", {"compile"}));
    RunOptions options;
    options.descriptor_limit = rlimit{4, 4};
    const RunResult result = run_in(dir, {}, "build.txt", "", options);
    EXPECT_EQ(result.out, "Scheduling jobs\nCannot initialize the preparation pipe, error 24\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 1);
  }
}

}  // namespace
}  // namespace quorl::test
