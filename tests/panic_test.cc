// Crashes, interrupts and internal failures end in the panic report: panic.bin with the
// temporary logs, the banner, and status 1. Checked on the real quorl (faults preloaded into
// it, and its "--panic" mode on maps written here) and on the probe, which prepares for a
// panic like quorl and meets the triggers quorl cannot reach without build machines.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using namespace std::string_literals;
using test::names_in;

// The banner every panic ends with on standard error, after "Panicking..." and any error lines.
// TheTerminalIsGivenBack stops reading at its last words.
const std::string BANNER =
    "The Quorlinvane client has panicked due to an internal bug\n"
    "Please send the file panic.bin to the quorl maintainers, as described under "
    "\"Reporting problems\" in the README\n"
    "NOTE: The panic.bin file will contain IP addresses, command lines and file names.\n"
    "      It will not contain file contents.\n";

// The map is NUL-separated name, kind and path triples. Appended after a reason such as "SIGINT",
// MARK completes the triple (reason, message, empty path), which the report shows as the first
// line of panic.message.txt.
const std::string MARK = "\0message\0\0"s;

// Uses lstat, so a dangling symbolic link still counts as present.
bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Lists and unpacks `archive` with GNU tar into `into`; the names in archive order.
std::vector<std::string> unpack(const std::string& archive, const std::string& into) {
  // Lists first, then extracts. A failure of either only records a test failure, and the names
  // come from the listing, one per newline-ended line.
  std::filesystem::create_directories(into);
  test::RunResult listed = test::run_program({"/usr/bin/tar", "-tzf", archive});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  test::RunResult extracted = test::run_program({"/usr/bin/tar", "-xzf", archive, "-C", into});
  EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t end; (end = listed.out.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(listed.out.substr(start, end - start));
  }
  return names;
}

// One directory for a run: the current directory, with the temporary files in tmp/.
struct PanicDir {
  test::TempDir dir;
  std::string tmp = dir / "tmp";
  // tmp is created here so that TMPDIR names an existing directory from the first run.
  PanicDir() { std::filesystem::create_directories(tmp); }

  test::RunResult run(const std::vector<std::string>& argv,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    test::RunOptions options;
    options.cwd = dir.path();
    options.set_env = std::move(env);
    // Every run gets TMPDIR=tmp in addition to the caller's variables.
    options.set_env.emplace_back("TMPDIR", tmp);
    // Caps each run at 60 seconds, so a panic that never ends fails the test instead of stalling
    // it.
    options.timeout_seconds = 60;
    return test::run_program(argv, options);
  }
};

TEST(Panic, EveryTriggerEndsInTheReport) {
  // Each probe action is paired with the reason that must open panic.message.txt; sigint and stuck
  // both end as SIGINT.
  struct Row {
    const char* action;
    const char* reason;
    bool flushed;  // the logs and standard output were flushed before the re-run
  } rows[] = {
      {"sigint", "SIGINT", true},     {"stuck", "SIGINT", true},
      {"protocol", "protocol error", true},
      {"segv", "SIGSEGV", false},     {"thread-segv", "SIGSEGV", false},
      {"overflow", "SIGSEGV", false},
      {"memory", "Insufficient memory", false},
      {"thread-memory", "Insufficient memory", false},
      {"exception", "uncaught exception", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    PanicDir run;
    test::RunResult r = run.run({QUORL_PANIC_PROBE, row.action});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Panicking...\n" + BANNER);
    // Only the flushed rows show "before the panic" on standard output.
    EXPECT_EQ(r.out, row.flushed ? "before the panic\n" : "");
    // Only panic.bin and tmp may be left in the run directory: the map and the message file are
    // gone once the archive is written.
    EXPECT_EQ(names_in(run.dir.path()), (std::vector<std::string>{"panic.bin", "tmp"}));
    EXPECT_TRUE(names_in(run.tmp).empty()) << "the temporary logs are gone";
    std::vector<std::string> names = unpack(run.dir / "panic.bin", run.dir / "out");
    // panic.bin holds the message first, then the connection log and the job log. Their archive
    // names are taken from the listing and must match the paths the message gives under tmp.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "panic.message.txt");
    std::string message = test::read_file(run.dir / "out/panic.message.txt");
    std::string expected = std::string(row.reason) + "\tmessage\tpanic.message.txt\n" +
                           "conn build1\tconnlog\t" + run.tmp + "/" + names[1] + "\n" +
                           "job main\tjoblog\t" + run.tmp + "/" + names[2] + "\n";
    EXPECT_EQ(message, expected);
    // Only the flushed rows promise the logs' contents.
    if (row.flushed) {
      EXPECT_EQ(test::read_file(run.dir / ("out/" + names[1])), "connection log content\n");
      EXPECT_EQ(test::read_file(run.dir / ("out/" + names[2])), "job log content\n");
    }
  }
}

// Without the list the report cannot find the logs: they are deleted by the failing process,
// and the report says what it could not do.
TEST(Panic, AMapThatCannotBeWritten) {
  PanicDir run;
  // A directory named panic.map.bin makes the map unwritable, and the report's later read of it
  // fails with error 21.
  std::filesystem::create_directories(run.dir / "panic.map.bin");
  test::RunResult r = run.run({QUORL_PANIC_PROBE, "protocol"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Panicking...\nCannot read the panic file mapping, error 21\n" + BANNER);
  // No panic.bin is made, and the blocking directory stays.
  EXPECT_EQ(names_in(run.dir.path()), (std::vector<std::string>{"panic.map.bin", "tmp"}));
  EXPECT_TRUE(names_in(run.tmp).empty()) << "the temporary logs are gone";
}

TEST(Panic, ABareNameIsStartedAgainThroughPath) {
  PanicDir run;
  // The probe's own directory heads PATH so that a bare name finds it.
  std::string directory = std::filesystem::path(QUORL_PANIC_PROBE).parent_path();
  // exec with a bare name leaves argv[0] as just quorl_panic_probe, so the probe can start itself
  // again only by searching PATH.
  test::RunResult r = run.run({"/bin/sh", "-c", "exec quorl_panic_probe protocol"},
                              {{"PATH", directory + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Panicking...\n" + BANNER);
  EXPECT_TRUE(exists(run.dir / "panic.bin"));
}

TEST(Panic, AResizeOnlySetsTheRedrawFlag) {
  PanicDir run;
  // winch raises a resize. The probe prints the redraw flag, carries on, exits 0 and leaves
  // nothing but tmp.
  test::RunResult r = run.run({QUORL_PANIC_PROBE, "winch"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "before the panic\nredraw 1\nno panic\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(run.dir.path()), std::vector<std::string>{"tmp"});
}

// A full-screen display had the terminal in raw mode when the user pressed Ctrl+C: the user
// gets the terminal back as it was, and the display's reset bytes reach it first.
TEST(Panic, TheTerminalIsGivenBack) {
  PanicDir run;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  pid_t pid = fork();
  if (pid == 0) {
    // setsid and TIOCSCTTY make the pty the child's controlling terminal, with all three standard
    // streams on it, as for a user at a terminal.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // The codes 126 and 127 tell a failed chdir from a failed exec in the exit status.
    if (chdir(run.dir.path().c_str()) != 0) _exit(126);
    setenv("TMPDIR", run.tmp.c_str(), 1);
    execl(QUORL_PANIC_PROBE, QUORL_PANIC_PROBE, "terminal", nullptr);
    _exit(127);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    // Each wait is capped at 20 seconds. On a timeout the child is killed, so the waitpid below
    // cannot hang.
    if (poll(&ready, 1, 20000) <= 0) {
      ADD_FAILURE() << "no end of the report on the terminal";
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, size_t(n));
      // "file contents." ends the banner, so the whole report has been seen.
      if (output.find("file contents.") != std::string::npos) break;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  termios after;
  // The parent kept its own slave descriptor open, so the terminal's settings can still be read
  // after the child is gone and compared with those from before the run.
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  close(master);
  close(slave);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  // ESC [ ?1049l leaves the alternate screen. It must reach the terminal before "Panicking...", so
  // the report is printed on the normal screen.
  size_t reset = output.find("\x1b[?1049l");
  EXPECT_NE(reset, std::string::npos);
  EXPECT_LT(reset, output.find("Panicking..."));
  EXPECT_TRUE(exists(run.dir / "panic.bin"));
}

// The real quorl, made to fault with a preloaded library once its handlers are in place.
TEST(Panic, FaultSignalsOfQuorlItself) {
  // Each fault signal is raised inside quorl itself by the preloaded QUORL_PANIC_FAULT, chosen
  // through QUORL_TEST_FAULT.
  for (const char* signal : {"SIGSEGV", "SIGBUS", "SIGILL"}) {
    SCOPED_TRACE(signal);
    PanicDir run;
    // An empty build file is enough, since the archive below is expected to hold no log at all.
    test::write_file(run.dir / "build.qs", "");
    test::RunResult r = run.run({QUORL_BINARY, "--automated", "build.qs"},
                                {{"LD_PRELOAD", QUORL_PANIC_FAULT},
                                 {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                 {"QUORL_TEST_FAULT", signal}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Panicking...\n" + BANNER);
    EXPECT_EQ(names_in(run.dir.path()), (std::vector<std::string>{"build.qs", "panic.bin", "tmp"}));
    std::vector<std::string> names = unpack(run.dir / "panic.bin", run.dir / "out");
    // With no logs the archive holds just the message, whose only line gives the signal's name as
    // the reason.
    EXPECT_EQ(names, std::vector<std::string>{"panic.message.txt"});
    EXPECT_EQ(test::read_file(run.dir / "out/panic.message.txt"),
              std::string(signal) + "\tmessage\tpanic.message.txt\n");
  }
}

// QUORL_TEST_FAULT_IN_PANIC faults again during the panic. The process must then exit with status
// 2 by itself, not die of the signal, and write nothing: no banner and no panic.bin.
TEST(Panic, AFaultInsideThePanicEndsTheProcess) {
  PanicDir run;
  test::write_file(run.dir / "build.qs", "");
  test::RunResult r = run.run({QUORL_BINARY, "--automated", "build.qs"},
                              {{"LD_PRELOAD", QUORL_PANIC_FAULT},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                               {"QUORL_TEST_FAULT", "SIGSEGV"},
                               {"QUORL_TEST_FAULT_IN_PANIC", "1"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(run.dir.path()), (std::vector<std::string>{"build.qs", "tmp"}));
}

// The report mode on maps written here, as a failing process would have left them.
TEST(Panic, ReportFromAMap) {
  // Each row sets up tmp and the run directory, runs quorl --panic, and states the expected error
  // lines, the archive's member order and the message.
  struct Row {
    std::string name;
    bool map;             // write panic.map.bin
    const char* blocked;  // a directory in the way of this file, or null
    std::string err;      // after "Panicking...\n", before the banner; @ is the tmp dir
    std::vector<std::string> packed;
    std::string message;  // @ is the tmp dir
  } rows[] = {
      {"logs, a directory, a missing file and damage",
       true,
       nullptr,
       "Cannot add @/subdir to panic.bin, error 21\nCannot add @/gone to panic.bin, error 2\n"
       "Cannot add  to panic.bin, error 2\n",
       {"panic.message.txt", "QNLOG.first1", "QNLOG.empty1"},
       "SIGINT\tmessage\tpanic.message.txt\nconn a\tconnlog\t@/QNLOG.first1\njob "
       "b\tjoblog\t@/QNLOG.empty1\n"
       "dir\tjoblog\t@/subdir\nm\tstdout\t@/gone\nMemory corruption truncated "
       "mapping\tmessage\t\n"},
      {"no map", false, nullptr, "Cannot open the panic file mapping, error 2\n", {}, ""},
      {"panic.bin cannot be written",
       true,
       "panic.bin",
       "Cannot add @/subdir to panic.bin, error 21\n"
       "Cannot add @/gone to panic.bin, error 2\nCannot add  to panic.bin, error 2\n"
       "Cannot create panic.bin, error 21\n"
       "The files of this report are kept where they are:\n"
       "  panic.message.txt\n  @/QNLOG.first1\n  @/QNLOG.empty1\n  @/subdir\n",
       {},
       ""},
      {"no message file",
       true,
       "panic.message.txt",
       "Cannot create the panic message file, error 21\nCannot add  to panic.bin, error 2\n"
       "Cannot add @/subdir to panic.bin, error 21\nCannot add @/gone to panic.bin, error 2\n"
       "Cannot add  to panic.bin, error 2\n",
       {"QNLOG.first1", "QNLOG.empty1"},
       ""},
  };
  auto expand = [](std::string text, const std::string& tmp) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, tmp);
    return text;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PanicDir run;
    // Every row gets one log with content, one empty log and one directory, and the map also names
    // tmp/gone, which never exists, to draw error 2.
    test::write_file(run.tmp + "/QNLOG.first1", "first log\n");
    test::write_file(run.tmp + "/QNLOG.empty1", "");
    std::filesystem::create_directories(run.tmp + "/subdir");
    if (row.map) {
      // The map opens with the reason triple, names four files, and ends with MARK, which forms a
      // triple with no name or path. The expected output shows it as the "Memory corruption
      // truncated mapping" line and as the attempt to add an empty path.
      test::write_file(run.dir / "panic.map.bin", "SIGINT" + MARK + "conn a\0connlog\0"s + run.tmp +
                                                      "/QNLOG.first1\0job b\0joblog\0"s + run.tmp +
                                                      "/QNLOG.empty1\0dir\0joblog\0"s + run.tmp +
                                                      "/subdir\0m\0stdout\0"s + run.tmp +
                                                      "/gone\0"s + MARK);
    }
    // A directory at panic.bin or panic.message.txt makes creating that file fail.
    if (row.blocked != nullptr) std::filesystem::create_directories(run.dir / row.blocked);
    test::RunResult r = run.run({QUORL_BINARY, "--panic"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Panicking...\n" + expand(row.err, run.tmp) + BANNER);
    EXPECT_EQ(r.out, "");
    // The map is removed in every row, whether or not the report succeeded.
    EXPECT_FALSE(exists(run.dir / "panic.map.bin"));
    // Without a complete panic.bin the logs and the message file are the only record: kept.
    const bool kept = row.blocked != nullptr && row.blocked == "panic.bin"s;
    // Where panic.message.txt was blocked, its directory exists anyway, so the check is skipped
    // there.
    if (row.blocked == nullptr || row.blocked != "panic.message.txt"s) {
      EXPECT_EQ(exists(run.dir / "panic.message.txt"), kept);
    }
    if (row.map && kept) {
      EXPECT_EQ(names_in(run.tmp), (std::vector<std::string>{"QNLOG.empty1", "QNLOG.first1", "subdir"}))
          << "the logs are kept";
    } else if (row.map) {
      // The subdirectory is never removed, so it remains even when the logs are deleted.
      EXPECT_EQ(names_in(run.tmp), std::vector<std::string>{"subdir"}) << "the logs are deleted";
    }
    if (row.packed.empty()) {
      // With nothing packed, panic.bin may exist only as the directory placed in its way.
      EXPECT_TRUE(!exists(run.dir / "panic.bin") || row.blocked != nullptr);
      continue;
    }
    // Members appear in map order, with the message file first when it could be made; the
    // directory and the missing file are left out.
    EXPECT_EQ(unpack(run.dir / "panic.bin", run.dir / "out"), row.packed);
    EXPECT_EQ(test::read_file(run.dir / "out/QNLOG.first1"), "first log\n");
    if (!row.message.empty()) {
      EXPECT_EQ(test::read_file(run.dir / "out/panic.message.txt"), expand(row.message, run.tmp));
    }
  }
}

// panic.bin goes to the maker: whatever tar they use must read it.
TEST(Panic, ArchiveReadByGnuTarBsdtarAndPython) {
  PanicDir run;
  std::string big;
  uint32_t state = 11;
  // A fixed-seed linear congruential generator keeps the top byte of each state. 300000 bytes span
  // 586 tar blocks, the last holding 480 bytes (585 × 512 = 299520).
  for (int i = 0; i < 300000; ++i) big.push_back(char((state = state * 1103515245 + 12345) >> 24));
  const std::vector<std::pair<std::string, std::string>> logs = {
      {"QNLOG.big123", big}, {"QNLOG.empty1", ""}, {"QNLOG.block1", std::string(512, 'b')}};
  // This map has no closing MARK, so the message holds the reason line and one line per log.
  std::string map = "SIGSEGV" + MARK;
  for (const auto& [name, content] : logs) {
    test::write_file(run.tmp + "/" + name, content);
    map += "conn\0connlog\0"s + run.tmp + "/" + name + '\0';
  }
  test::write_file(run.dir / "panic.map.bin", map);
  test::RunResult r = run.run({QUORL_BINARY, "--panic"});
  ASSERT_EQ(r.exit_status, 1) << r.err;
  const std::string archive = run.dir / "panic.bin";
  struct stat status;
  ASSERT_EQ(stat(archive.c_str(), &status), 0);
  // panic.bin must be readable and writable only by its owner.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string python =
      "import sys, tarfile\n"
      "with tarfile.open(sys.argv[1]) as t:\n"
      "    print('\\n'.join(t.getnames()))\n"
      "    t.extractall(sys.argv[2])\n";
  struct Tool {
    const char* name;
    std::vector<std::string> list;
    std::vector<std::string> extract;  // the directory is appended
  } tools[] = {
      {"GNU tar", {"/usr/bin/tar", "-tzf", archive}, {"/usr/bin/tar", "-xzf", archive, "-C"}},
      {"bsdtar", {"/usr/bin/bsdtar", "-tf", archive}, {"/usr/bin/bsdtar", "-xf", archive, "-C"}},
      {"Python tarfile", {}, {"/usr/bin/python3", "-c", python, archive}},
  };
  // Every reader must list the members in this order: the message first, then the logs as the map
  // gave them.
  const std::string names = "panic.message.txt\nQNLOG.big123\nQNLOG.empty1\nQNLOG.block1\n";
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    std::string into = run.dir / tool.name;
    std::filesystem::create_directories(into);
    if (!tool.list.empty()) {
      test::RunResult listed = test::run_program(tool.list);
      EXPECT_EQ(listed.exit_status, 0) << listed.err;
      EXPECT_EQ(listed.out, names);
    }
    std::vector<std::string> extract = tool.extract;
    extract.push_back(into);
    test::RunResult extracted = test::run_program(extract);
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    // Python tarfile has no listing step; its script prints the names while extracting, so its
    // output is checked here.
    if (tool.list.empty()) {
      EXPECT_EQ(extracted.out, names);
    }
    for (const auto& [name, content] : logs)
      EXPECT_EQ(test::read_file(into + "/" + name), content) << name;
    // The first 35 characters are the 34-character reason line plus the c of the first conn entry,
    // which places the line break exactly.
    EXPECT_EQ(test::read_file(into + "/panic.message.txt").substr(0, 35),
              "SIGSEGV\tmessage\tpanic.message.txt\nc");
  }
}

}  // namespace
}  // namespace quorl
