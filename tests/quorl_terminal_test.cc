// The real quorl on a real terminal: quorl runs inside tmux at a fixed size, builds on a real
// quorld (directly, or through a real ssh tunnel to a private sshd), and the screen is read back
// with capture-pane. What the status screen shows while jobs run, a resize, Backspace, the
// terminal given back afterwards, the line-mode fallback, a Ctrl+C panic and ssh's questions.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/background.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_sshd.h"

namespace quorl::test {
namespace {

const char* const TMUX = "/usr/bin/tmux";
const char* const SSHD = "/usr/sbin/sshd";

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

bool wait_until(const std::function<bool()>& done, int seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A verbose quorld on a free loopback port; its log tells which connections came and went.
class Quorld : public LoopbackQuorld {
 public:
  explicit Quorld(const TempDir& dir)
      : LoopbackQuorld(QUORLD_BINARY, dir.path(),
                       {"--verbose", "--slots", "4", "--work-dir", dir.path()}, {},
                       dir / "quorld.log") {}
};

// A job on machine m whose first command sleeps, then writes its output.
std::string sleeping_job(const std::string& name, int seconds) {
  return "job " + name + "\n    machine\n        m\n    outputs\n        " + name +
         ".txt\n    command break on error\n        sleep\n            " +
         std::to_string(seconds) + "\n        sh\n            -c\n            echo " + name +
         " > " + name + ".txt\n\n";
}

std::string machine(const std::string& url) { return "machine m\n    path\n        " + url + "\n\n"; }

// quorl in a tmux window of its own, under a shell that records the terminal settings before
// and after it and its exit status, then keeps the window open for reading.
class QuorlTerminal {
 public:
  QuorlTerminal(const TempDir& dir, int width, int height, const std::string& environment = "",
                const std::string& arguments = "build.txt")
      : dir_(dir) {
    write_file(dir_ / "tmux.conf",
               "set -g default-terminal tmux-256color\nset -g status off\n"
               "set -g escape-time 0\nset -g default-shell /bin/sh\n");
    mkdir((dir_ / "tmp").c_str(), 0700);
    // Ctrl+C must reach quorl alone: the shell after it still has to record how it ended.
    const std::string shell = "trap '' INT; cd " + dir_.path() + " && stty -g > before; TMPDIR=" +
                              (dir_ / "tmp") + " " + environment + " " + QUORL_BINARY + " " +
                              arguments + "; echo $? > status; stty -g > after; echo DONE; " +
                              "exec sleep 120";
    tmux({"-f", dir_ / "tmux.conf", "new-session", "-d", "-x", std::to_string(width), "-y",
          std::to_string(height), "-s", "t", shell});
  }

  ~QuorlTerminal() { tmux({"kill-server"}); }
  QuorlTerminal(const QuorlTerminal&) = delete;
  QuorlTerminal& operator=(const QuorlTerminal&) = delete;

  RunResult tmux(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {TMUX, "-S", dir_ / "socket"});
    RunOptions options;
    options.set_env = {{"TERM", "xterm"}};
    options.timeout_seconds = 10;
    return run_program(arguments, options);
  }

  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> arguments = {"send-keys", "-t", "t"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    tmux(arguments);
  }

  std::vector<std::string> screen() { return split_lines(tmux({"capture-pane", "-p", "-t", "t"}).out); }

  std::string row(size_t number, size_t width) {
    const std::vector<std::string> rows = screen();
    std::string text = number < rows.size() ? rows[number] : "";
    text.resize(width, ' ');
    return text;
  }

  bool wait_for_screen(const std::string& text, int seconds = 10) {
    return wait_until(
        [&] {
          for (const std::string& line : screen()) {
            if (line.find(text) != std::string::npos) return true;
          }
          return false;
        },
        seconds);
  }

  /// Waits until quorl has ended and the shell has recorded everything; its exit status.
  int wait_for_end(int seconds = 15) {
    if (!wait_until([&] { return read_file(dir_ / "after").size() > 0; }, seconds)) return -1;
    return std::atoi(read_file(dir_ / "status").c_str());
  }

  /// The rows before the shell's "DONE": what quorl left on the terminal.
  std::vector<std::string> printed() {
    EXPECT_TRUE(wait_for_screen("DONE"));
    std::vector<std::string> rows;
    for (const std::string& line : screen()) {
      if (line == "DONE") break;
      rows.push_back(line);
    }
    return rows;
  }

  /// True when quorl left the terminal as it found it: the same settings, the normal screen,
  /// the cursor shown, the keypad in its normal mode, scrolling over the whole screen.
  bool given_back() {
    const std::string before = read_file(dir_ / "before");
    EXPECT_NE(before, "");
    EXPECT_EQ(read_file(dir_ / "after"), before);
    const std::string rows = std::to_string(screen().size() - 1);
    EXPECT_EQ(modes(), "0 1 0 0 0 " + rows);
    return !before.empty() && read_file(dir_ / "after") == before &&
           modes() == "0 1 0 0 0 " + rows;
  }

  /// The terminal's modes as tmux sees them: alternate screen, cursor shown, keypad modes,
  /// scroll region. A terminal given back reads "0 1 0 0 0 " + the last row.
  std::string modes() {
    std::string text = tmux({"display-message", "-p", "-t", "t",
                             "#{alternate_on} #{cursor_flag} #{keypad_flag} "
                             "#{keypad_cursor_flag} #{scroll_region_upper} #{scroll_region_lower}"})
                           .out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  const TempDir& dir_;
};

bool have_tmux() { return access(TMUX, X_OK) == 0; }

// Two jobs that sleep on quorld: the screen shows them with their commands and the counts, a
// resize draws everything again at the new size (the window change reaches the display
// through quorl's own signal handler), and the outcome is printed once the screen is gone.
TEST(QuorlTerminalTest, ScreenShowsTheRunningJobsAndTheirCommands) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  Quorld server(dir);
  write_file(dir / "build.txt",
             machine("qn://127.0.0.1:" + std::to_string(server.port())) +
                 sleeping_job("first", 5) + sleeping_job("second", 6) +
                 "job third\n    machine\n        m\n    command break on error\n"
                 "        sleep\n            1\n        false\n\n"
                 "project main\n    build\n        first\n        second\n        third\n");
  QuorlTerminal terminal(dir, 80, 24);
  ASSERT_TRUE(terminal.wait_for_screen("In Progress Count: 3")) << server.log();
  ASSERT_TRUE(terminal.wait_for_screen("sleep 6"));
  std::vector<std::string> screen = terminal.screen();
  ASSERT_EQ(screen.size(), 24u);
  EXPECT_NE(screen[0].find("Quorlinvane 0.1.2024"), std::string::npos);
  // Each job line: machine path, job name, seconds, command (fields at 1, 18, 49, 55).
  const std::string path = " qn://127.0.0.1:";
  for (const auto& [row, name, command] :
       {std::tuple{2, "first ", "sleep 5 "}, std::tuple{3, "second ", "sleep 6 "}}) {
    const std::string line = terminal.row(row, 80);
    EXPECT_EQ(line.substr(1, path.size()), path) << line;
    EXPECT_EQ(line.substr(18, std::strlen(name)), name) << line;
    EXPECT_EQ(line.substr(55, std::strlen(command)), command) << line;
  }
  EXPECT_EQ(terminal.row(23, 80).substr(0, 36), " Press backspace to abort the build ");
  // The right-hand counts keep clear of the left-hand ones: at 80 columns they move right.
  EXPECT_EQ(terminal.row(22, 80).substr(58, 19), "Succeeded Count: 0 ");
  // The screen has the terminal: the alternate screen, no cursor, the keypad in its
  // application mode.
  EXPECT_EQ(terminal.modes(), "1 0 1 1 0 23");

  // The screen is drawn again every second: the seconds since the start grow (a slow machine
  // may show any count from 2 on).
  ASSERT_TRUE(wait_until([&] {
    const std::string seconds = terminal.row(2, 80).substr(49, 5);
    return std::atoi(seconds.c_str()) >= 2;
  })) << terminal.row(2, 80);

  // x1 = 48 and x2 = 65 at 100 columns, the title at 40.
  terminal.tmux({"resize-window", "-t", "t", "-x", "100", "-y", "12"});
  // By now the third job has failed.
  ASSERT_TRUE(wait_until([&] { return terminal.row(11, 100).substr(48, 17) == "Failed Count: 1  "; }))
      << terminal.row(11, 100);
  screen = terminal.screen();
  EXPECT_EQ(terminal.row(0, 100).substr(40, 20), "Quorlinvane 0.1.2024");
  EXPECT_EQ(terminal.row(11, 100).substr(65, 20), "In Progress Count: 2");
  EXPECT_EQ(terminal.row(2, 100).substr(1, path.size()), path);

  EXPECT_EQ(terminal.wait_for_end(), 1);
  // The outcome, then the failure's summary from standard error once the screen is gone.
  const std::vector<std::string> expected = {
      "The job third failed", "The job first succeeded", "The job second succeeded",
      "At least one job failed",
      "FAILED: third on m (qn://127.0.0.1:" + std::to_string(server.port()) +
          "): the command exited with status 1",
      "false"};
  std::vector<std::string> printed = terminal.printed();
  ASSERT_GE(printed.size(), expected.size());
  printed.resize(expected.size());
  EXPECT_EQ(printed, expected);
  EXPECT_TRUE(terminal.given_back());
  EXPECT_EQ(read_file(dir / "first.txt"), "first\n");
  EXPECT_EQ(read_file(dir / "second.txt"), "second\n");
  EXPECT_NE(read_file(dir / "build_log.xml"), "");
}

// Backspace ends a build whose jobs would run for half a minute: every connection to quorld is
// closed at once and quorl ends as a build that ran to its end with a failure.
TEST(QuorlTerminalTest, BackspaceAbortsTheBuild) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  Quorld server(dir);
  // Two machines on the same quorld: two connections.
  write_file(dir / "build.txt",
             machine("qn://127.0.0.1:" + std::to_string(server.port())) +
                 "machine m2\n    path\n        qn://localhost:" + std::to_string(server.port()) +
                 "\n\n" + sleeping_job("first", 30) +
                 "job second\n    machine\n        m2\n    command break on error\n"
                 "        sleep\n            30\n\n"
                 "project main\n    build\n        first\n        second\n");
  QuorlTerminal terminal(dir, 80, 24);
  ASSERT_TRUE(terminal.wait_for_screen("In Progress Count: 2")) << server.log();
  ASSERT_TRUE(wait_until([&] { return count_of(server.log(), ": started") == 2; }))
      << server.log();
  ASSERT_EQ(count_of(server.log(), ": opened"), 2u) << server.log();
  const auto pressed = std::chrono::steady_clock::now();
  terminal.keys({"BSpace"});
  EXPECT_EQ(terminal.wait_for_end(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(10));
  const std::vector<std::string> printed = terminal.printed();
  // The build says once that it was aborted; the connections it closed did not fail.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "The build was aborted"), 1);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "At least one job failed"), 0);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "Stopped by the abort:"), 1);
  for (const std::string& line : printed) {
    EXPECT_EQ(line.find("Machine failed"), std::string::npos) << line;
    EXPECT_EQ(line.find("succeeded"), std::string::npos) << line;
    EXPECT_EQ(line.find("Quorlinvane"), std::string::npos) << "the screen is left";
  }
  EXPECT_TRUE(terminal.given_back());
  EXPECT_NE(read_file(dir / "build_log.xml"), "");
  EXPECT_EQ(read_file(dir / "first.txt"), "");
  // Every connection quorld saw was closed by quorl.
  ASSERT_TRUE(wait_until([&] {
    const std::string log = server.log();
    return count_of(log, ": opened") ==
               count_of(log, ": closed by the peer") + count_of(log, ": the peer went away") +
                   count_of(log, ": read failed") + count_of(log, ": closed by the client");
  }, 5))
      << server.log();
}

// Without a curses library (none at the named path, or no terminal description for it), and in
// automated mode on a terminal, the same build prints plain lines as it goes, and Backspace
// aborts nothing.
TEST(QuorlTerminalTest, WithoutTheScreenTheProgressIsPrintedAsLines) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    const char* environment;
    const char* arguments;
  };
  for (const Case& c : {Case{"QN_NCURSES_LIB=/nonexistent/libncurses.so.6", "build.txt"},
                        Case{"TERM=no-such-terminal", "build.txt"},
                        Case{"", "--automated build.txt"}}) {
    SCOPED_TRACE(std::string(c.environment) + " " + c.arguments);
    TempDir dir;
    Quorld server(dir);
    write_file(dir / "build.txt", machine("qn://127.0.0.1:" + std::to_string(server.port())) +
                                      sleeping_job("main", 1));
    QuorlTerminal terminal(dir, 80, 24, c.environment, c.arguments);
    ASSERT_TRUE(terminal.wait_for_screen("Running jobs"));
    terminal.keys({"BSpace"});
    EXPECT_EQ(terminal.wait_for_end(), 0);
    const std::vector<std::string> expected = {
        "Scheduling jobs", "Running jobs", "The job main succeeded", "Generating the build log",
        "All jobs successfully completed"};
    EXPECT_EQ(terminal.printed(), expected);
    EXPECT_TRUE(terminal.given_back());
    EXPECT_EQ(read_file(dir / "main.txt"), "main\n");
  }
}

// Ctrl+C while jobs run stops the build as Backspace does, with the terminal given back as it
// was.
TEST(QuorlTerminalTest, InterruptGivesTheTerminalBack) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string environments[] = {"", "QN_NCURSES_LIB=/nonexistent/libncurses.so.6"};
  for (const std::string& environment : environments) {
    SCOPED_TRACE(environment);
    TempDir dir;
    Quorld server(dir);
    write_file(dir / "build.txt", machine("qn://127.0.0.1:" + std::to_string(server.port())) +
                                      sleeping_job("main", 30));
    QuorlTerminal terminal(dir, 80, 24, environment);
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), "job 1: started") > 0; }))
        << server.log();
    terminal.keys({"C-c"});
    EXPECT_EQ(terminal.wait_for_end(), 1);
    EXPECT_TRUE(terminal.given_back());
    bool reported = false;
    for (const std::string& line : terminal.printed()) {
      EXPECT_EQ(line.find("Quorlinvane 0.1.2024"), std::string::npos) << "the screen is left";
      EXPECT_EQ(line.find("panicked"), std::string::npos) << line;
      if (line == "The build was interrupted") reported = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(read_file(dir / "panic.bin"), "");
    EXPECT_NE(read_file(dir / "build_log.xml"), "");
  }
}

// ---- ssh -------------------------------------------------------------------------------

bool have_sshd() { return access(SSHD, X_OK) == 0; }

// A qns:// machine "buildhost" reached through the test sshd with the wrapper's configuration.
void add_build_host(const TempDir& dir, const TestSshd& sshd) {
  const std::string config = read_file(dir / "ssh_config");
  write_file(dir / "ssh_config", "Host buildhost\n  HostName 127.0.0.1\n  Port " +
                                     std::to_string(sshd.port()) + "\n" + config);
  mkdir((dir / "bin").c_str(), 0755);
  sshd.write_ssh_wrapper(dir / "bin");
}

// Makes ssh trust the test sshd's host key.
void trust_host_key(const TempDir& dir, const TestSshd& sshd) {
  write_file(dir / "known_hosts",
             "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + read_file(dir / "host_key.pub"));
}

// A job that sleeps `seconds` on quorld behind the sshd, reached as qns://buildhost.
void write_secure_build(const TempDir& dir, const Quorld& server, int seconds) {
  write_file(dir / "build.txt", machine("qns://buildhost:" + std::to_string(server.port())) +
                                    sleeping_job("main", seconds));
}

// The whole secure build: "buildhost" trusted and reached through `sshd`, with a job that
// sleeps `seconds` on `server` behind it.
void write_trusted_secure_build(const TempDir& dir, const Quorld& server, const TestSshd& sshd,
                                int seconds) {
  add_build_host(dir, sshd);
  trust_host_key(dir, sshd);
  write_secure_build(dir, server, seconds);
}

// ssh asks its questions on the pseudo-terminal quorl gave it; they appear in the prompt window
// named by the destination, the typed answers go back to ssh, and the build runs on the
// quorld behind sshd.
TEST(QuorlTerminalTest, SshQuestionsAreAnsweredInThePromptWindow) {
  if (!have_tmux() || !have_sshd()) GTEST_SKIP() << "tmux or sshd is not installed";
  struct Case {
    const char* name;
    bool host_known;
  };
  for (const Case& c : {Case{"passphrase", true}, Case{"host key, then passphrase", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Quorld server(dir);
    TestSshd sshd(dir);
    ASSERT_TRUE(sshd.ready()) << read_file(dir / "sshd.log");
    add_build_host(dir, sshd);
    if (c.host_known) {
      trust_host_key(dir, sshd);
    }
    write_secure_build(dir, server, 0);
    QuorlTerminal terminal(dir, 80, 24, "PATH=" + (dir / "bin") + ":$PATH");
    if (!c.host_known) {
      ASSERT_TRUE(terminal.wait_for_screen("(yes/no/[fingerprint])"));
      // The window: 6 rows from row 9, 70 columns from column 2, the name centred on its row 1.
      EXPECT_EQ(terminal.row(10, 80).substr(3, 68),
                std::string(30, ' ') + "buildhost" + std::string(29, ' '));
      terminal.keys({"yes", "Enter"});
    }
    ASSERT_TRUE(terminal.wait_for_screen("Enter passphrase for key"));
    EXPECT_EQ(terminal.row(10, 80).substr(3, 68),
              std::string(30, ' ') + "buildhost" + std::string(29, ' '));
    if (c.host_known) {
      // A resize lays the window out again, centred from 144 columns, with its question.
      terminal.tmux({"resize-window", "-t", "t", "-x", "160", "-y", "40"});
      ASSERT_TRUE(wait_until([&] {
        return terminal.row(18, 160).substr(46, 68) ==
               std::string(30, ' ') + "buildhost" + std::string(29, ' ');
      })) << terminal.row(18, 160);
      EXPECT_EQ(terminal.row(19, 160).substr(46, 25), "Enter passphrase for key ");
    }
    terminal.keys({"open sesame"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const std::string& line : terminal.screen()) {
      EXPECT_EQ(line.find("sesame"), std::string::npos) << "typed keys are never shown";
    }
    terminal.keys({"Enter"});
    EXPECT_EQ(terminal.wait_for_end(), 0);
    const std::vector<std::string> expected = {"The job main succeeded",
                                               "All jobs successfully completed"};
    // Only the last rows: tmux leaves what a full-screen program drew on a terminal that grew
    // under it on the normal screen too (any curses program shows it).
    std::vector<std::string> printed = terminal.printed();
    if (printed.size() > expected.size()) printed.erase(printed.begin(), printed.end() - 2);
    EXPECT_EQ(printed, expected);
    EXPECT_TRUE(terminal.given_back());
    EXPECT_EQ(read_file(dir / "main.txt"), "main\n");
    EXPECT_NE(server.log().find("job 1: started"), std::string::npos) << server.log();
  }
}

// The ssh processes started with this test's configuration.
std::vector<pid_t> ssh_processes(const TempDir& dir) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const std::string marker = std::string("/usr/bin/ssh") + '\0' + "-F" + '\0' + dir.path();
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    if (read_file(std::string("/proc/") + entry->d_name + "/cmdline").rfind(marker, 0) == 0) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

bool ssh_running(const TempDir& dir) { return !ssh_processes(dir).empty(); }

// In line mode ssh's question is printed behind the destination and the unechoed answer
// still reaches it.
TEST(QuorlTerminalTest, SshQuestionInLineMode) {
  if (!have_tmux() || !have_sshd()) GTEST_SKIP() << "tmux or sshd is not installed";
  TempDir dir;
  Quorld server(dir);
  TestSshd sshd(dir);
  ASSERT_TRUE(sshd.ready()) << read_file(dir / "sshd.log");
  write_trusted_secure_build(dir, server, sshd, 0);
  QuorlTerminal terminal(dir, 80, 24,
                         "PATH=" + (dir / "bin") + ":$PATH QN_NCURSES_LIB=/nonexistent/lib.so");
  ASSERT_TRUE(terminal.wait_for_screen("buildhost: Enter passphrase for key"));
  terminal.keys({"open sesame", "Enter"});
  EXPECT_EQ(terminal.wait_for_end(), 0);
  const std::vector<std::string> printed = terminal.printed();
  std::string all;
  for (const std::string& line : printed) all += line + "\n";
  EXPECT_EQ(all.find("sesame"), std::string::npos) << all;
  EXPECT_NE(all.find("The job main succeeded\nGenerating the build log\n"
                     "All jobs successfully completed\n"),
            std::string::npos)
      << all;
  EXPECT_TRUE(terminal.given_back());
  EXPECT_NE(server.log().find("job 1: started"), std::string::npos) << server.log();
}

// Ctrl+C while ssh waits for the passphrase: the panic report, the terminal given back, and
// no ssh left behind.
TEST(QuorlTerminalTest, InterruptDuringAnSshQuestion) {
  if (!have_tmux() || !have_sshd()) GTEST_SKIP() << "tmux or sshd is not installed";
  TempDir dir;
  Quorld server(dir);
  TestSshd sshd(dir);
  ASSERT_TRUE(sshd.ready()) << read_file(dir / "sshd.log");
  write_trusted_secure_build(dir, server, sshd, 0);
  QuorlTerminal terminal(dir, 80, 24, "PATH=" + (dir / "bin") + ":$PATH");
  ASSERT_TRUE(terminal.wait_for_screen("Enter passphrase for key"));
  EXPECT_TRUE(ssh_running(dir));
  terminal.keys({"open"});
  terminal.keys({"C-c"});
  EXPECT_EQ(terminal.wait_for_end(), 1);
  EXPECT_TRUE(terminal.given_back());
  EXPECT_TRUE(wait_until([&] { return !ssh_running(dir); }, 5));
  EXPECT_NE(read_file(dir / "panic.bin"), "");
}

// Backspace or Ctrl+C while a job runs through an ssh tunnel: the build is aborted, the terminal
// is given back and the tunnel goes with quorl.
TEST(QuorlTerminalTest, EndingABuildEndsItsSshTunnel) {
  if (!have_tmux() || !have_sshd()) GTEST_SKIP() << "tmux or sshd is not installed";
  struct Case {
    const char* key;
    int status;
  };
  for (const Case& c : {Case{"BSpace", 1}, Case{"C-c", 1}}) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    Quorld server(dir);
    TestSshd sshd(dir);
    ASSERT_TRUE(sshd.ready()) << read_file(dir / "sshd.log");
    write_trusted_secure_build(dir, server, sshd, 30);
    QuorlTerminal terminal(dir, 80, 24, "PATH=" + (dir / "bin") + ":$PATH");
    ASSERT_TRUE(terminal.wait_for_screen("Enter passphrase for key"));
    terminal.keys({"open sesame", "Enter"});
    ASSERT_TRUE(wait_until([&] { return count_of(server.log(), "job 1: started") > 0; }))
        << server.log();
    EXPECT_TRUE(ssh_running(dir));
    terminal.keys({c.key});
    EXPECT_EQ(terminal.wait_for_end(), c.status);
    EXPECT_TRUE(terminal.given_back());
    EXPECT_TRUE(wait_until([&] { return !ssh_running(dir); }, 5));
    EXPECT_TRUE(wait_until([&] { return count_of(server.log(), ": closed by the peer") +
                                            count_of(server.log(), ": the peer went away") ==
                                        1; }, 5))
        << server.log();
    // After an abort neither the tunnel's socket nor a log stays in the temporary directory.
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
    // A tunnel left by a failure here must not outlive the test.
    for (pid_t pid : ssh_processes(dir)) kill(pid, SIGKILL);
  }
}

// Without a terminal ssh cannot ask: its own complaint about a key the server does not take
// reaches the user behind the destination.
TEST(QuorlSshTest, SshErrorsReachTheUserWithoutATerminal) {
  if (!have_sshd()) GTEST_SKIP() << "sshd is not installed";
  TempDir dir;
  TestSshd sshd(dir);
  ASSERT_TRUE(sshd.ready()) << read_file(dir / "sshd.log");
  const RunResult keygen = run_program(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "stranger_key"});
  ASSERT_EQ(keygen.exit_status, 0);
  trust_host_key(dir, sshd);
  // The only key offered is one the server does not take.
  write_file(dir / "ssh_config", "Host buildhost\n  HostName 127.0.0.1\n  Port " +
                                     std::to_string(sshd.port()) + "\n  IdentityFile " +
                                     (dir / "stranger_key") + "\n  IdentitiesOnly yes\n"
                                     "  GlobalKnownHostsFile /dev/null\n");
  mkdir((dir / "bin").c_str(), 0755);
  sshd.write_ssh_wrapper(dir / "bin");
  write_file(dir / "build.txt", machine("qns://buildhost") + sleeping_job("main", 0));
  mkdir((dir / "tmp").c_str(), 0700);
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = {{"PATH", dir / "bin:" + std::string(std::getenv("PATH"))},
                     {"TMPDIR", dir / "tmp"}};
  const RunResult result = run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
  EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("\nbuildhost: root@127.0.0.1: Permission denied (publickey).\r\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("At least one job failed\n"), std::string::npos) << result.out;
}

// Ctrl+C in an automated run whose job goes through an ssh tunnel: nothing ties that ssh to a
// terminal, and the interrupted build ends it all the same.
TEST(QuorlSshTest, InterruptInAnAutomatedRunEndsTheTunnel) {
  if (!have_sshd()) GTEST_SKIP() << "sshd is not installed";
  TempDir dir;
  Quorld server(dir);
  TestSshd sshd(dir);
  ASSERT_TRUE(sshd.ready()) << read_file(dir / "sshd.log");
  add_build_host(dir, sshd);
  trust_host_key(dir, sshd);
  // No one can type a passphrase here: a key without one, taken by the server as well.
  const RunResult keygen = run_program(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "open_key"});
  ASSERT_EQ(keygen.exit_status, 0);
  write_file(dir / "authorized_keys",
             read_file(dir / "authorized_keys") + read_file(dir / "open_key.pub"));
  write_file(dir / "ssh_config",
             "Host buildhost\n  IdentityFile " + (dir / "open_key") + "\n  BatchMode yes\n" +
                 read_file(dir / "ssh_config"));
  write_secure_build(dir, server, 30);
  mkdir((dir / "tmp").c_str(), 0700);
  BackgroundProcess quorl({QUORL_BINARY, "--automated", "build.txt"}, dir.path(),
                          {{"PATH", dir / "bin:" + std::string(std::getenv("PATH"))},
                           {"TMPDIR", dir / "tmp"}},
                          dir / "quorl.err");
  ASSERT_TRUE(wait_until([&] { return count_of(server.log(), "job 1: started") > 0; }))
      << server.log() << read_file(dir / "quorl.err");
  EXPECT_TRUE(ssh_running(dir));
  kill(quorl.pid(), SIGINT);
  const std::string stat = "/proc/" + std::to_string(quorl.pid()) + "/stat";
  EXPECT_TRUE(wait_until([&] {
    const std::string text = read_file(stat);
    return text.empty() || text.find(") Z ") != std::string::npos;
  }));
  EXPECT_EQ(read_file(dir / "quorl.err").find("panicked"), std::string::npos)
      << read_file(dir / "quorl.err");
  EXPECT_NE(read_file(dir / "build_log.xml"), "");
  EXPECT_TRUE(wait_until([&] { return !ssh_running(dir); }, 5));
  for (pid_t pid : ssh_processes(dir)) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quorl::test
