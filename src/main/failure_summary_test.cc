#include "main/failure_summary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace quorl {
namespace {

const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<qn:BuildLog xmlns:qn=\"http://quorl.org/Quorlinvane/BuildLog/1.0/\" version=\"0.1.2024\" "
    "StartTime=\"2024-03-05T14:07:09.0+01:00\" BuildHost=\"h\" RunningTime=\"9.0\">\n"
    "  <qn:machine name=\"m1\" PathID=\"0\">\n"
    "    <qn:hop url=\"qn://b1\" to=\"10.0.0.5:5017\"/>\n"
    "  </qn:machine>\n";
const std::string TAIL = "</qn:BuildLog>\n";

// A job of m1 that started at `start` seconds past 14:07 and ran `seconds`; `body` holds its
// commands.
std::string job(const std::string& name, int start, int seconds, const std::string& body,
                const std::string& status = "failed") {
  // The start time's seconds are 10 plus `start`, so start 0 gives 14:07:10 and start 1 gives
  // 14:07:11; `start` must stay below 50 to keep the seconds valid.
  return "  <qn:job name=\"" + name + "\" machine=\"m1\" PathID=\"0\" status=\"" + status +
         "\" StartTime=\"2024-03-05T14:07:" + std::to_string(10 + start) +
         ".0+01:00\" RunningTime=\"" + std::to_string(seconds) + ".0\" concurrency=\"medium\">\n" +
         body + "  </qn:job>\n";
}

std::string command(const std::string& lines, const std::string& end) {
  // Every command is sh with the parameters -c and "make it", which the summary prints as sh -c
  // 'make it'. An empty `end` leaves out the return element, as for a command that was cut short.
  return "    <qn:command executable=\"sh\">\n"
         "      <qn:parameter xml:space=\"preserve\" value=\"-c\"/>\n"
         "      <qn:parameter xml:space=\"preserve\" value=\"make it\"/>\n" +
         lines + end + "    </qn:command>\n";
}

std::string lines_of(const char* stream, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += std::string("      <qn:") + stream + " offset=\"0\" EOL=\"NL\"><qn:elapsed offset=\"0\" " +
           "seconds=\"0.1\"/>line " + std::to_string(i) + "</qn:" + stream + ">\n";
  }
  return out;
}

const std::string EXIT_2 = "      <qn:return value=\"2\" elapsed=\"0.2\"/>\n";

std::string summary_of(const std::string& document, BuildStop stop = BuildStop::NONE) {
  test::TempDir dir;
  std::ofstream(dir / "build_log.xml") << document;
  return failure_summary(dir / "build_log.xml", stop);
}

TEST(FailureSummary, SaysWhatFailedAndWhatDidNotRun) {
  std::string last_20_errors;
  for (int i = 6; i <= 25; ++i) last_20_errors += "line " + std::to_string(i) + "\n";
  std::string not_run;
  // With 23 jobs that did not run and SUMMARY_NOT_RUN_NAMES at 20, the summary lists n0 to n19 and
  // then "and 3 more".
  for (int i = 0; i < 23; ++i) not_run += "  <qn:NotRun name=\"n" + std::to_string(i) + "\"/>\n";
  struct Case {
    const char* what;
    std::string jobs;
    BuildStop stop;
    std::string expected;  // the summary up to the build log's line
  };
  // In the order case, slow runs from :10 to :15 and quick from :11 to :12, so quick is expected
  // first. In the escape case, the ESC and BEL in the name and the C1 byte in the error line each
  // become "?".
  const Case cases[] = {
      {"the last 20 lines of standard error",
       job("cc", 0, 1, command(lines_of("out", 3) + lines_of("err", 25), EXIT_2)),
       BuildStop::NONE,
       "FAILED: cc on m1 (qn://b1): the command exited with status 2\nsh -c 'make it'\n" +
           last_20_errors},
      {"standard output when nothing went to standard error",
       job("cc", 0, 1, command(lines_of("out", 2), EXIT_2)), BuildStop::NONE,
       "FAILED: cc on m1 (qn://b1): the command exited with status 2\nsh -c 'make it'\n"
       "line 1\nline 2\n"},
      {"in the order the jobs failed", job("slow", 0, 5, command("", EXIT_2)) +
                                           job("quick", 1, 1, command("", EXIT_2)),
       BuildStop::NONE,
       "FAILED: quick on m1 (qn://b1): the command exited with status 2\nsh -c 'make it'\n"
       "FAILED: slow on m1 (qn://b1): the command exited with status 2\nsh -c 'make it'\n"},
      {"no more than 20 names of jobs that did not run", not_run, BuildStop::NONE,
       [] {
         std::string text = "Not run:\n";
         for (int i = 0; i < 20; ++i) text += "  n" + std::to_string(i) + "\n";
         return text + "  and 3 more\n";
       }()},
      {"a job an interrupt cut short", job("cc", 0, 1, command("", "")), BuildStop::INTERRUPT,
       "Stopped by the interrupt:\n  cc\n"},
      {"a job the idle limit stopped", job("cc", 0, 1, command("", "")), BuildStop::IDLE_LIMIT,
       "FAILED: cc on m1 (qn://b1): stopped by the automated idle limit\nsh -c 'make it'\n"},
      {"texts from a machine cannot drive the terminal",
       job("x&#x1B;]0;owned&#x7;", 0, 1,
           command("      <qn:err offset=\"0\" EOL=\"NL\">\xC2\x9B""2J gone</qn:err>\n", EXIT_2)),
       BuildStop::NONE,
       "FAILED: x?0;owned? on m1 (qn://b1): the command exited with status 2\n"
       "sh -c 'make it'\n?2J gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir / "build_log.xml";
    std::ofstream(path) << HEAD + c.jobs + TAIL;
    const std::string summary = failure_summary(path, c.stop);
    // Only the prefix is compared, so anything after the expected text and before the build log
    // line is not checked.
    EXPECT_EQ(summary.substr(0, c.expected.size()), c.expected) << summary;
    EXPECT_NE(summary.find("Build log: " + path + "\n"), std::string::npos) << summary;
  }
}

TEST(FailureSummary, NothingFromALogThatCannotBeRead) {
  // HEAD alone has no closing root element, so the log is incomplete.
  EXPECT_EQ(summary_of(HEAD), "");  // cut short
  EXPECT_EQ(summary_of("not xml <"), "");
  EXPECT_EQ(failure_summary("/nonexistent/build_log.xml", BuildStop::NONE), "");
}

}  // namespace
}  // namespace quorl
