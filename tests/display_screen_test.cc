// The status screen, the line-mode texts and the ssh prompt relay on a real terminal: the
// display driver runs inside tmux at a fixed size and the screen is read back with
// capture-pane.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_sshd.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

const char* const TMUX = "/usr/bin/tmux";

// The driver under test; QUORL_DISPLAY_DRIVER in the environment runs another build of it (a
// sanitized one, say).
std::string driver() {
  const char* other = std::getenv("QUORL_DISPLAY_DRIVER");
  return other != nullptr ? other : QUORL_DISPLAY_DRIVER;
}

// One tmux server with one window running the display driver under a shell that records
// the terminal settings before and after it, then keeps the window open.
class TerminalSession {
 public:
  TerminalSession(int width, int height, const std::string& environment = "") {
    write_file(dir_ / "tmux.conf",
               "set -g default-terminal tmux-256color\nset -g status off\n"
               "set -g escape-time 0\nset -g default-shell /bin/sh\n");
    mkfifo((dir_ / "commands").c_str(), 0600);
    const std::string shell =
        "trap '' INT; cd " + dir_.path() + " && stty -g > before; " + environment + " " +
        driver() + " commands events; echo exit=$? >> events; stty -g > after; " +
        "echo DONE; exec sleep 120";
    tmux({"-f", dir_ / "tmux.conf", "new-session", "-d", "-x", std::to_string(width), "-y",
          std::to_string(height), "-s", "t", shell});
    // Read and write, so neither this open nor the driver's waits for the other side.
    commands_ = open((dir_ / "commands").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(commands_, 0);
    EXPECT_TRUE(wait_for_event("started"));
  }

  ~TerminalSession() {
    if (commands_ >= 0) close(commands_);
    tmux({"kill-server"});
  }

  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  RunResult tmux(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {TMUX, "-S", dir_ / "socket"});
    RunOptions options;
    options.set_env = {{"TERM", "xterm"}};
    options.timeout_seconds = 10;
    return run_program(arguments, options);
  }

  /// Sends driver commands, one a line, and waits until the driver has done them.
  void send(const std::string& commands) {
    const std::string text = commands + "ack\n";
    ASSERT_EQ(write(commands_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ++acks_;
    ASSERT_TRUE(wait_until([&] { return count_events("ack") >= acks_; }));
  }

  /// Ends the driver's command stream and waits until the shell behind it is done.
  void stop() {
    const std::string text = "stop\n";
    ASSERT_EQ(write(commands_, text.data(), text.size()), 5);
    ASSERT_TRUE(wait_for_event("stopped"));
    ASSERT_TRUE(wait_until([&] { return read_file(dir_ / "after").size() > 0; }));
  }

  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> arguments = {"send-keys", "-t", "t"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    tmux(arguments);
  }

  std::vector<std::string> screen() {
    return split_lines(tmux({"capture-pane", "-p", "-t", "t"}).out);
  }

  /// Waits (up to five seconds) until the screen holds `text` on some row.
  bool wait_for_screen(const std::string& text) {
    return wait_until([&] {
      for (const std::string& row : screen()) {
        if (row.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  bool wait_for_event(const std::string& event) {
    return wait_until([&] { return count_events(event) > 0; });
  }

  int count_events(const std::string& event) {
    int count = 0;
    for (const std::string& line : split_lines(read_file(dir_ / "events"))) {
      if (line == event) ++count;
    }
    return count;
  }

  std::string events() { return read_file(dir_ / "events"); }
  std::string settings_before() { return read_file(dir_ / "before"); }
  std::string settings_after() { return read_file(dir_ / "after"); }
  const TempDir& dir() const { return dir_; }

  static bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return true;
  }

 private:
  TempDir dir_;
  int commands_ = -1;
  int acks_ = 0;
};

bool have_tmux() { return access(TMUX, X_OK) == 0; }

// The row of the screen, padded so that columns can be read off it.
std::string row_of(const std::vector<std::string>& screen, size_t row, size_t width) {
  std::string text = row < screen.size() ? screen[row] : "";
  text.resize(width, ' ');
  return text;
}

TEST(DisplayScreenTest, ShowsCountsAndJobLinesAndPrintsTheQueueAfterwards) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TerminalSession session(80, 24);
  session.send(
      "progress 0\nprogress 1\n"
      "add qn://build1:5017 compile\ncommand 0 gcc -c hello.c\nadd qns://host2 link\n"
      "wcommand 1 ld -o hello\n"
      "post first failure\npost second failure\nwarn disk almost full\n"
      "succeed alpha\npost third failure\nsucceed beta\n");
  ASSERT_TRUE(session.wait_for_screen("In Progress Count: 2"));
  const std::vector<std::string> screen = session.screen();
  EXPECT_EQ(row_of(screen, 0, 80), std::string(30, ' ') + "Quorlinvane 0.1.2024" +
                                       std::string(30, ' '));
  // Job lines: path at 2, name at 18, seconds at 49, command at 55 (window column 1).
  const std::string first = row_of(screen, 2, 80);
  EXPECT_EQ(first.substr(1, 17), " qn://build1:501 ");
  EXPECT_EQ(first.substr(18, 8), "compile ");
  EXPECT_EQ(first.substr(49, 1), "0");
  EXPECT_EQ(first.substr(55, 15), "gcc -c hello.c ");
  EXPECT_EQ(first.substr(71, 1), "0");
  const std::string second = row_of(screen, 3, 80);
  EXPECT_EQ(second.substr(1, 30), " qns://host2     link         ");
  EXPECT_EQ(second.substr(55, 12), "ld -o hello ");
  // The left counts at 42; the right ones one blank after the widest left one, at 58.
  EXPECT_EQ(row_of(screen, 22, 80),
            std::string(42, ' ') + "Error Count: 3  Succeeded Count: 2" + std::string(4, ' '));
  EXPECT_EQ(row_of(screen, 23, 80), " Press backspace to abort the build" + std::string(7, ' ') +
                                        "Failed Count: 0 In Progress Count: 2" +
                                        std::string(2, ' '));
  for (const std::string& row : screen) {
    EXPECT_EQ(row.find("failure"), std::string::npos) << "nothing is printed under the screen";
    EXPECT_EQ(row.find("jobs"), std::string::npos) << row;
  }

  session.send("remove 0\nprogress 3\nprogress 5\n");
  ASSERT_TRUE(session.wait_until([&] {
    return row_of(session.screen(), 23, 80).substr(42) == "Failed Count: 0 In Progress Count: 1  ";
  }));
  EXPECT_EQ(row_of(session.screen(), 2, 80).substr(1, 13), " qns://host2 ");
  EXPECT_EQ(row_of(session.screen(), 3, 80).substr(1, 78), std::string(78, ' '));

  session.stop();
  const std::vector<std::string> after = session.screen();
  const std::vector<std::string> expected = {
      "first failure",          "second failure",        "The job alpha succeeded",
      "third failure",          "The job beta succeeded", "At least one job failed",
      "WARNING: disk almost full", "DONE"};
  ASSERT_GE(after.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + expected.size()), expected);
  EXPECT_EQ(session.settings_after(), session.settings_before());
  EXPECT_NE(session.events().find("exit=0"), std::string::npos);
}

TEST(DisplayScreenTest, ResizeRedrawsAtTheNewSize) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TerminalSession session(80, 24);
  session.send("add qn://build1 compile\npost failure\n");
  ASSERT_TRUE(session.wait_for_screen("In Progress Count: 1"));
  session.tmux({"resize-window", "-t", "t", "-x", "100", "-y", "12"});
  // x1 = 48 and x2 = 65 at 100 columns; the title centred at 40.
  ASSERT_TRUE(session.wait_until([&] {
    return row_of(session.screen(), 11, 100).substr(48, 17) == "Failed Count: 0  ";
  })) << [&] {
    std::string all;
    for (const std::string& row : session.screen()) all += row + "|\n";
    return all + session.events();
  }();
  const std::vector<std::string> screen = session.screen();
  EXPECT_EQ(row_of(screen, 0, 100).substr(38, 24), "  Quorlinvane 0.1.2024  ");
  EXPECT_EQ(row_of(screen, 10, 100).substr(48, 35), "Error Count: 1   Succeeded Count: 0");
  EXPECT_EQ(row_of(screen, 11, 100).substr(65, 20), "In Progress Count: 1");
  EXPECT_EQ(row_of(screen, 11, 100).substr(0, 36), " Press backspace to abort the build ");
  // The old right border does not stay inside the grown window.
  EXPECT_EQ(row_of(screen, 4, 100).substr(1, 98), std::string(98, ' '));
  session.stop();
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

TEST(DisplayScreenTest, BackspaceAbortsTheBuild) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TerminalSession session(80, 24);
  ASSERT_TRUE(session.wait_for_screen("Press backspace to abort the build"));
  session.keys({"x"});
  session.send("");
  EXPECT_EQ(session.count_events("abort"), 0);
  session.keys({"BSpace"});
  EXPECT_TRUE(session.wait_for_event("abort"));
  session.stop();
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

// What the screen shows with 60 jobs in progress, 3 posted failures and 2 jobs succeeded.
struct BusyScreen {
  int width;
  int height;
  int title_column;
  std::string hint;  // the last row from column 1
  int job_lines;     // job lines shown, oldest first
  int more;          // the count on the "+N more" row; 0 for none
  int count_left;    // column of "Error Count" and "Failed Count"; -1 when left out
  int count_right;   // column of "Succeeded Count" and "In Progress Count"; -1 when left out
};

const std::string FULL_HINT = "Press backspace to abort the build";

const BusyScreen BUSY_SCREENS[] = {
    // Too narrow for counts and job lines: the frame says how many jobs run.
    {30, 8, 5, "Press backspace to abort the", 0, 60, -1, -1},
    {50, 10, 15, FULL_HINT, 0, 60, -1, -1},
    // The right counts move from 53 to one blank after "Failed Count: 0".
    {80, 24, 30, FULL_HINT, 18, 42, 42, 58},
    {200, 50, 90, FULL_HINT, 44, 16, 82, 133},
};

std::string busy_commands() {
  std::string commands;
  for (int i = 0; i < 60; ++i) {
    commands += "add qn://m" + std::to_string(i) + " job" + std::to_string(i) + "\n";
  }
  return commands + "post one\npost two\npost three\nsucceed a\nsucceed b\n";
}

// Places `text` into `row` at `column`.
void place(std::string* row, int column, const std::string& text) {
  row->replace(static_cast<size_t>(column), text.size(), text);
}

// The first row of `screen` that differs from what `c` says, or "" when every row is right.
// Job lines are checked for their machine path and name; the seconds beside them change.
std::string busy_screen_mismatch(const std::vector<std::string>& screen, const BusyScreen& c) {
  const auto width = static_cast<size_t>(c.width);
  std::vector<std::string> expected(static_cast<size_t>(c.height), std::string(width, ' '));
  place(&expected[0], c.title_column, "Quorlinvane 0.1.2024");
  const size_t bottom = static_cast<size_t>(c.height) - 3;
  expected[1] = "l" + std::string(width - 2, 'q') + "k";
  expected[bottom] = "m" + std::string(width - 2, 'q') + "j";
  for (size_t row = 2; row < bottom; ++row) {
    expected[row] = "x" + std::string(width - 2, ' ') + "x";
  }
  if (c.more > 0) place(&expected[2 + c.job_lines], 1, " +" + std::to_string(c.more) + " more");
  place(&expected[bottom + 2], 1, c.hint);
  if (c.count_left >= 0) {
    place(&expected[bottom + 1], c.count_left, "Error Count: 3");
    place(&expected[bottom + 2], c.count_left, "Failed Count: 0");
  }
  if (c.count_right >= 0) {
    place(&expected[bottom + 1], c.count_right, "Succeeded Count: 2");
    place(&expected[bottom + 2], c.count_right, "In Progress Count: 60");
  }
  for (size_t row = 0; row < expected.size(); ++row) {
    const std::string shown = row_of(screen, row, width);
    const auto line = static_cast<int>(row) - 2;
    if (line >= 0 && line < c.job_lines) {
      const std::string number = std::to_string(line);
      if (shown.rfind("x qn://m" + number + " ", 0) != 0 ||
          shown.find(" job" + number + " ") == std::string::npos || shown.back() != 'x') {
        return "row " + std::to_string(row) + ": \"" + shown + "\" is not job " + number;
      }
    } else if (shown != expected[row]) {
      return "row " + std::to_string(row) + ": \"" + shown + "\", expected \"" +
             expected[row] + "\"";
    }
  }
  return "";
}

bool busy_screen_is(TerminalSession& session, const BusyScreen& c) {
  return busy_screen_mismatch(session.screen(), c).empty();
}

std::string shown_screen(TerminalSession& session) {
  std::string text;
  for (const std::string& row : session.screen()) text += row + "\n";
  return text;
}

TEST(DisplayScreenTest, EveryPartFitsWithoutOverlapOrIsLeftOut) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const BusyScreen& c : BUSY_SCREENS) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TerminalSession session(c.width, c.height);
    session.send(busy_commands());
    EXPECT_TRUE(session.wait_until([&] { return busy_screen_is(session, c); }))
        << busy_screen_mismatch(session.screen(), c) << "\n" << shown_screen(session);
    session.stop();
  }
}

TEST(DisplayScreenTest, ResizeLeavesNothingOfTheOldScreen) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const BusyScreen& large = BUSY_SCREENS[3];
  TerminalSession session(large.width, large.height);
  session.send(busy_commands());
  ASSERT_TRUE(session.wait_until([&] { return busy_screen_is(session, large); }))
      << shown_screen(session);
  const std::string terminal =
      session.tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"}).out;
  // Down through every size and up again.
  for (const int index : {2, 1, 0, 3, 2}) {
    const BusyScreen& c = BUSY_SCREENS[index];
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // A terminal may keep pieces of the old screen where it reflows its lines on a resize;
    // text written behind the display's back stands for them.
    write_file(terminal.substr(0, terminal.size() - 1), "\033[5;3Hleft over\033[1;1Hxx");
    session.tmux({"resize-window", "-t", "t", "-x", std::to_string(c.width), "-y",
                  std::to_string(c.height)});
    EXPECT_TRUE(session.wait_until([&] { return busy_screen_is(session, c); }))
        << busy_screen_mismatch(session.screen(), c) << "\n" << shown_screen(session);
  }
  session.stop();
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

TEST(DisplayScreenTest, WithoutAUsableCursesLibraryTextsArePrintedAtOnce) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string libraries[] = {"QN_NCURSES_LIB=/nonexistent/libncurses.so.6",
                                   std::string("QN_NCURSES_LIB=") + QUORL_FAKE_CURSES};
  for (const std::string& library : libraries) {
    SCOPED_TRACE(library);
    TerminalSession session(80, 24, library);
    session.send("progress 0\nadd qn://m job\npost first failure\nwarn careful\nsucceed alpha\n");
    ASSERT_TRUE(session.wait_for_screen("The job alpha succeeded"));
    // The keyboard is read unechoed; Backspace aborts nothing without the screen.
    session.keys({"BSpace", "a"});
    session.send("");
    session.stop();
    const std::vector<std::string> screen = session.screen();
    const std::vector<std::string> expected = {"Scheduling jobs", "first failure",
                                               "WARNING: careful", "The job alpha succeeded",
                                               "DONE"};
    ASSERT_GE(screen.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(screen.begin(), screen.begin() + expected.size()),
              expected);
    EXPECT_EQ(session.count_events("abort"), 0);
    EXPECT_EQ(session.settings_after(), session.settings_before());
  }
}

TEST(DisplayScreenTest, UnknownTerminalTypeFallsBackToLines) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TerminalSession session(80, 24, "TERM=no-such-terminal");
  session.send("post first failure\n");
  ASSERT_TRUE(session.wait_for_screen("first failure"));
  session.stop();
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

TEST(DisplayScreenTest, FailedStartLeavesTheTerminalAlone) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  write_file(dir / "tmux.conf", "set -g status off\nset -g default-shell /bin/sh\n");
  const std::string socket = dir / "socket";
  const std::string shell = "cd " + dir.path() +
                            " && stty -g > before; ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
                            QUORL_FAIL_THREAD_START + " " + driver() +
                            " /dev/null events; echo exit=$? >> events; "
                            "stty -g > after; exec sleep 120";
  RunOptions options;
  options.set_env = {{"TERM", "xterm"}};
  run_program({TMUX, "-S", socket, "-f", dir / "tmux.conf", "new-session", "-d", "-x", "80",
               "-y", "24", "-s", "t", shell},
              options);
  EXPECT_TRUE(TerminalSession::wait_until([&] { return read_file(dir / "after").size() > 0; }));
  const std::vector<std::string> screen =
      split_lines(run_program({TMUX, "-S", socket, "capture-pane", "-p", "-t", "t"}, options).out);
  run_program({TMUX, "-S", socket, "kill-server"}, options);
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen[0], "Cannot start input thread, error 11");
  EXPECT_EQ(read_file(dir / "events"), "start failed\nexit=1\n");
  EXPECT_EQ(read_file(dir / "after"), read_file(dir / "before"));
}

TEST(DisplayScreenTest, CrashGivesTheTerminalBack) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string environments[] = {"", "QN_NCURSES_LIB=/nonexistent/libncurses.so.6"};
  for (const std::string& environment : environments) {
    SCOPED_TRACE(environment);
    TerminalSession session(80, 24, environment);
    session.send("add qn://m job\n");
    session.tmux({"send-keys", "-t", "t", "C-c"});
    ASSERT_TRUE(session.wait_until([&] { return session.settings_after().size() > 0; }));
    EXPECT_NE(session.events().find("exit=3"), std::string::npos);
    EXPECT_EQ(session.settings_after(), session.settings_before());
    EXPECT_TRUE(session.wait_for_screen("DONE"));
    for (const std::string& row : session.screen()) {
      EXPECT_EQ(row.find("Quorlinvane"), std::string::npos) << "the screen is left";
    }
  }
}

TEST(DisplayScreenTest, PromptWindowCollectsTheAnswer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TerminalSession session(80, 24);
  session.send(
      "add qn://m job\n"
      "prompt ssh -N -L /tmp/QNSSHx:localhost:5017 user@buildhost\n"
      "prompt-run printf '\\033[1mWelcome\\033[0m\\r\\nuser@buildhost'\"'\"'s password: '; "
      "read -r line; printf '%s\\n' \"$line\" > answer\n");
  ASSERT_TRUE(session.wait_for_screen("user@buildhost's password:"));
  std::vector<std::string> screen = session.screen();
  // The window: 6 rows from row 9, 70 columns from column 2, the name centred on its row 1.
  EXPECT_EQ(row_of(screen, 10, 80).substr(3, 68),
            std::string(27, ' ') + "user@buildhost" + std::string(27, ' '));
  EXPECT_EQ(row_of(screen, 11, 80).substr(3, 7), "Welcome");
  EXPECT_EQ(row_of(screen, 12, 80).substr(3, 26), "user@buildhost's password:");
  // On 160 by 40 the window is centred (row 17, column 45) and keeps its text.
  session.tmux({"resize-window", "-t", "t", "-x", "160", "-y", "40"});
  ASSERT_TRUE(session.wait_until([&] {
    return row_of(session.screen(), 18, 160).substr(46, 68) ==
           std::string(27, ' ') + "user@buildhost" + std::string(27, ' ');
  }));
  EXPECT_EQ(row_of(session.screen(), 20, 160).substr(46, 26), "user@buildhost's password:");
  // Backspace edits the answer instead of aborting; é goes as one character.
  session.keys({"s3cr", "é", "BSpace", "BSpace", "et", "Enter"});
  session.send("prompt-wait\n");
  EXPECT_EQ(read_file(session.dir() / "answer"), "s3cet\n");
  EXPECT_EQ(session.count_events("abort"), 0);
  EXPECT_EQ(session.count_events("prompt ended 0"), 1);
  // The window goes with the prompt and the typed keys were never shown.
  ASSERT_TRUE(session.wait_until([&] {
    for (const std::string& row : session.screen()) {
      if (row.find("password") != std::string::npos) return false;
    }
    return true;
  }));
  for (const std::string& row : session.screen()) EXPECT_EQ(row.find("s3c"), std::string::npos);
  session.stop();
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

TEST(DisplayScreenTest, SecondPromptWaitsForTheFirst) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TerminalSession session(80, 24);
  session.send(
      "prompt ssh -N first\n"
      "prompt-run printf 'First: '; read -r line; printf '%s\\n' \"$line\" > first\n"
      "second-run printf 'Second: '; read -r line; printf '%s\\n' \"$line\" > second\n");
  ASSERT_TRUE(session.wait_for_screen("First:"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(session.count_events("second started 0"), 0) << "the second ssh waits";
  for (const std::string& row : session.screen()) EXPECT_EQ(row.find("Second"), std::string::npos);
  session.keys({"one", "Enter"});
  session.send("prompt-wait\n");
  EXPECT_TRUE(session.wait_for_event("second started 0"));
  ASSERT_TRUE(session.wait_for_screen("Second:"));
  for (const std::string& row : session.screen()) EXPECT_EQ(row.find("First"), std::string::npos);
  session.keys({"two", "Enter"});
  session.send("second-wait\n");
  EXPECT_EQ(read_file(session.dir() / "first"), "one\n");
  EXPECT_EQ(read_file(session.dir() / "second"), "two\n");
  session.stop();
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

TEST(DisplayScreenTest, PromptInLineModeNamesEachLine) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  TerminalSession session(80, 24, "QN_NCURSES_LIB=/nonexistent/libncurses.so.6");
  session.send(
      "prompt ssh -N -L /tmp/QNSSHx:localhost:5017 user@buildhost\n"
      "prompt-run printf '\\033[1mWelcome\\033[0m\\r\\nPassword: '; "
      "read -r line; printf '%s\\n' \"$line\" > answer; printf '\\nBye\\n'\n");
  ASSERT_TRUE(session.wait_for_screen("user@buildhost: Password:"));
  session.keys({"hunter2", "Enter"});
  session.send("prompt-wait\n");
  // What ssh wrote last is relayed by its own thread: it is on the screen before the next text.
  ASSERT_TRUE(session.wait_for_screen("user@buildhost: Bye"));
  session.send("post after\n");
  EXPECT_EQ(read_file(session.dir() / "answer"), "hunter2\n");
  session.stop();
  const std::vector<std::string> screen = session.screen();
  const std::vector<std::string> expected = {
      "user@buildhost: Welcome", "user@buildhost: Password:", "user@buildhost: Bye", "after",
      "DONE"};
  ASSERT_GE(screen.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(screen.begin(), screen.begin() + expected.size()), expected);
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

TEST(DisplayScreenTest, RealSshAsksForTheHostKeyAndThePassphrase) {
  if (!have_tmux() || access("/usr/sbin/sshd", X_OK) != 0) {
    GTEST_SKIP() << "tmux or sshd is not installed";
  }
  TerminalSession session(80, 24);
  TestSshd sshd(session.dir());
  ASSERT_TRUE(sshd.ready()) << read_file(session.dir() / "sshd.log");
  // Through a wrapper named ssh first in PATH, as quorl finds ssh.
  mkdir((session.dir() / "bin").c_str(), 0755);
  sshd.write_ssh_wrapper(session.dir() / "bin");
  const std::string ssh = "ssh -p " + std::to_string(sshd.port()) + " root@127.0.0.1";
  session.send("prompt " + ssh + "\nprompt-run PATH=" + (session.dir() / "bin") +
               ":$PATH " + ssh + " echo tunnel-up\n");
  ASSERT_TRUE(session.wait_for_screen("(yes/no/[fingerprint])"));
  session.keys({"yes", "Enter"});
  ASSERT_TRUE(session.wait_for_screen("Enter passphrase for key"));
  session.keys({"open sesame", "Enter"});
  ASSERT_TRUE(session.wait_for_screen("tunnel-up"));
  session.send("prompt-wait\n");
  EXPECT_EQ(session.count_events("prompt ended 0"), 1);
  for (const std::string& row : session.screen()) {
    EXPECT_EQ(row.find("sesame"), std::string::npos) << "the passphrase is never shown";
  }
  session.stop();
  EXPECT_EQ(session.settings_after(), session.settings_before());
}

// Without a terminal ssh cannot ask: its own complaint reaches the user, line by line behind
// the destination.
TEST(DisplayLineModeTest, SshErrorsArePrintedBehindTheDestination) {
  if (access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "sshd is not installed";
  TempDir dir;
  TestSshd sshd(dir);
  ASSERT_TRUE(sshd.ready()) << read_file(dir / "sshd.log");
  // The only key offered is one the server does not take.
  const RunResult keygen = run_program(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "stranger_key"});
  ASSERT_EQ(keygen.exit_status, 0);
  write_file(dir / "commands",
             "ssh-output 127.0.0.1 ssh -F /dev/null -o StrictHostKeyChecking=no"
             " -o UserKnownHostsFile=" + (dir / "known_hosts") + " -o IdentitiesOnly=yes -i " +
                 (dir / "stranger_key") + " -p " + std::to_string(sshd.port()) +
                 " root@127.0.0.1 true\n");
  const RunResult result =
      run_program({driver(), "--automated", dir / "commands", dir / "events"});
  EXPECT_EQ(result.exit_status, 0);
  // ssh ends its lines with CR LF; the CR is its own and passes.
  EXPECT_NE(result.out.find("127.0.0.1: root@127.0.0.1: Permission denied (publickey).\r\n"),
            std::string::npos)
      << result.out;
  for (const std::string& line : split_lines(result.out)) {
    EXPECT_EQ(line.rfind("127.0.0.1: ", 0), 0u) << line;
  }
}

// Without a terminal nothing is drawn and nothing is read: every text is printed at once.
TEST(DisplayLineModeTest, TextsArePrintedOnceInOrder) {
  TempDir dir;
  const std::string long_name(120, 'n');
  write_file(dir / "commands",
             "progress 0\npost first\nwarn careful\nsucceed alpha\nfail " + long_name +
                 "\nadd qn://m job\ncommand 0 make\nremove 0\nprogress 1\nprogress 3\n"
                 "progress 4\nprogress 5\nprogress 2\n");
  const std::string cut = ("The job " + long_name + " failed").substr(0, 127);
  // Automated, and with the standard streams on pipes instead of a terminal.
  const std::vector<std::string> runs[] = {
      {driver(), "--automated", dir / "commands", dir / "events"},
      {driver(), dir / "commands", dir / "events"},
  };
  for (const std::vector<std::string>& run : runs) {
    const RunResult result = run_program(run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Scheduling jobs\nfirst\nWARNING: careful\nThe job alpha succeeded\n" +
                              cut + "\nRunning jobs\nGenerating the build log\n"
                              "All jobs successfully completed\nAt least one job failed\n"
                              "All output is already made\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace quorl::test
