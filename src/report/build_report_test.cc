/*
 * Runs small build logs through ReportBuilder and checks what comes out: the report's records and
 * figures, the per-job JSON details and the HTML summaries of failed jobs. The log text is made
 * from a fixed head plus job and command snippets. `build` feeds it to `read_build_log` from an
 * in-memory stream and then calls `finish` before reading back the two temporary output files. The
 * three tests cover outcomes with lane rows, the tails of failed commands, and jobs that never
 * ran.
 */
#include "report/build_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorl {
namespace {

const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<qn:BuildLog xmlns:qn=\"http://quorl.org/Quorlinvane/BuildLog/1.0/\" version=\"0.1.2024\" "
    "StartTime=\"2024-03-05T14:07:00.0+01:00\" BuildHost=\"ci\" RunningTime=\"10.0\">\n";

// A job started `start` seconds after the build on machine `machine`, path 0.
std::string job(const std::string& name, const std::string& machine, const std::string& status,
                int start, const std::string& running, const std::string& content) {
  // The seconds are padded to two digits so that the StartTime keeps the same shape as the build's
  // StartTime in HEAD; every job lands on path 0.
  return "<qn:job name=\"" + name + "\" machine=\"" + machine + "\" PathID=\"0\" status=\"" +
         status + "\" StartTime=\"2024-03-05T14:07:" + (start < 10 ? "0" : "") +
         std::to_string(start) + ".0+01:00\" RunningTime=\"" + running +
         "\" concurrency=\"medium\">" + content + "</qn:job>\n";
}

std::string command(const std::string& executable, const std::string& lines,
                    const std::string& end) {
  return "<qn:command executable=\"" + executable + "\">" + lines + end + "</qn:command>";
}

struct Built {
  BuildReport report;
  std::string details;
  std::string failed;
};

// Rewinds first because the builder left the position at the end of what it wrote; the file is
// closed here, so each stream can be read only once.
std::string contents(FILE* file) {
  std::string text;
  std::rewind(file);
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
  std::fclose(file);
  return text;
}

Built build(const std::string& body) {
  const std::string text = HEAD + body + "</qn:BuildLog>\n";
  // fmemopen takes a non-const buffer, but the stream is opened read-only, so the string's bytes
  // are never written; `text` must outlive `log`.
  FILE* log = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  FILE* details = std::tmpfile();
  FILE* failed = std::tmpfile();
  Built built;
  ReportBuilder builder(&built.report, details, failed);
  std::string error;
  // A log that breaks off would give a different result, and `error` then says why; every test
  // here expects a whole log.
  EXPECT_EQ(read_build_log(log, &builder, &error), LogReadResult::WHOLE) << error;
  // The details and the rows are finished only here, so the streams must not be read before this
  // call.
  builder.finish();
  std::fclose(log);
  built.details = contents(details);
  built.failed = contents(failed);
  return built;
}

// Worked figures: a runs 0–2 s and b runs 1–4 s on m1, so they need two rows; c starts at 2 s,
// exactly when a ends, so it reuses row 0. The total of 6.5 s is 2 + 3 + 1 + 0.5 for a, b, c and
// d, with e adding 0.
TEST(BuildReport, OutcomesRowsAndFigures) {
  const std::string ok = "<qn:return value=\"0\" elapsed=\"0.5\"/>";
  // m1 runs a and b at once, then c after a; m2 runs d and refuses e.
  const Built built = build(
      "<qn:machine name=\"m2\" PathID=\"0\"><qn:hop url=\"qn://two\"/>"
      "<qn:job name=\"e\" machine=\"m2\" PathID=\"0\" status=\"error\" "
      "StartTime=\"2024-03-05T14:07:01.0+01:00\" duration=\"0.0\" ErrorReason=\"no\"/>"
      "</qn:machine>" +
      job("a", "m1", "succeeded", 0, "2.0", command("cc", "", ok)) +
      job("b", "m1", "failed", 1, "3.0",
          command("cc", "", ok) + command("ld", "", "<qn:signal value=\"9\" elapsed=\"1.0\"/>")) +
      job("c", "m1", "succeeded", 2, "1.0", "") +
      job("d", "m2", "failed", 3, "0.5", "<qn:OutputError error=\"x\"/>"));
  const BuildReport& report = built.report;
  struct Expected {
    std::string name;
    uint32_t lane, row;
    Outcome outcome;
    int64_t start_ns, running_ns;
    size_t commands;
  };
  // m2 takes lane 0 because its machine element comes before any job on m1. d is NOT_RUN and not
  // FAILED because its only content is an OutputError, with no command. e was refused yet still
  // keeps its StartTime, as 1 s.
  const Expected expected[] = {
      {"e", 0, 0, Outcome::NOT_RUN, 1000000000, 0, 0},
      {"a", 1, 0, Outcome::SUCCEEDED, 0, 2000000000, 1},
      {"b", 1, 1, Outcome::FAILED, 1000000000, 3000000000, 2},
      {"c", 1, 0, Outcome::SUCCEEDED, 2000000000, 1000000000, 0},
      {"d", 0, 0, Outcome::NOT_RUN, 3000000000, 500000000, 0},
  };
  ASSERT_EQ(report.jobs.size(), std::size(expected));
  for (size_t i = 0; i < report.jobs.size(); ++i) {
    const ReportJob& got = report.jobs[i];
    EXPECT_EQ(got.name, expected[i].name);
    EXPECT_EQ(got.lane, expected[i].lane) << got.name;
    EXPECT_EQ(got.row, expected[i].row) << got.name;
    EXPECT_EQ(got.outcome, expected[i].outcome) << got.name;
    EXPECT_EQ(got.start_ns, expected[i].start_ns) << got.name;
    EXPECT_EQ(got.running_ns, expected[i].running_ns) << got.name;
    EXPECT_EQ(got.commands.size(), expected[i].commands) << got.name;
    // Each job's details are one JSON object at the offset it names.
    const std::string object = built.details.substr(got.detail_offset, got.detail_length);
    // The prefix `{"name":"` is 9 characters; adding the name and its closing quote gives 10 +
    // name size.
    EXPECT_EQ(object.substr(0, 10 + got.name.size()), "{\"name\":\"" + got.name + "\"");
    // Each object ends by closing its parts array and then the object itself.
    EXPECT_EQ(object.substr(object.size() - 2), "]}");
  }
  EXPECT_EQ(report.jobs[2].commands[1].name, "ld");
  EXPECT_TRUE(report.jobs[2].commands[1].failed);
  EXPECT_FALSE(report.jobs[2].commands[0].failed);
  EXPECT_EQ(report.jobs[2].commands[1].duration_ns, 1000000000);
  EXPECT_EQ(report.lanes[0].hops, "qn://two");
  EXPECT_EQ(report.lanes[1].rows, 2u);
  // counts follows Outcome order: a and c succeeded, b failed, and d and e were not run.
  EXPECT_EQ(report.counts[0], 2u);
  EXPECT_EQ(report.counts[1], 1u);
  EXPECT_EQ(report.counts[2], 2u);
  EXPECT_EQ(report.total_job_ns, 6500000000);
  EXPECT_EQ(report.peak_parallel, 2u);  // a and b; c begins as a ends
  EXPECT_EQ(report.machines_used, 2u);
  EXPECT_EQ(report.wall_ns, 10000000000);
}

TEST(BuildReport, FailedJobsAreSummarisedWithTheirLastLines) {
  std::string lines;
  for (int i = 0; i < 45; ++i) {
    lines += "<qn:err offset=\"0\" EOL=\"NL\">line " + std::to_string(i) + "</qn:err>";
  }
  // A line cut into two chunks comes back whole.
  lines +=
      "<qn:err offset=\"0\">&lt;script&gt;half </qn:err><qn:err offset=\"0\" "
      "EOL=\"NL\">and half</qn:err>";
  // "ok" succeeds and so must leave nothing in the failed stream. The name of "bad&lt;" is read
  // from the XML as `bad<` and must be HTML-escaped again in the summary. "lost" has a command
  // with no end element.
  const Built built = build(job("ok", "m", "succeeded", 0, "1.0",
                                command("true", "<qn:out offset=\"0\" EOL=\"NL\">fine</qn:out>",
                                        "<qn:return value=\"0\" elapsed=\"0.5\"/>")) +
                            job("bad&lt;", "m", "failed", 1, "1.0",
                                command("cc", lines, "<qn:return value=\"2\" elapsed=\"0.5\"/>")) +
                            job("lost", "m", "failed", 2, "1.0",
                                command("sleep", "<qn:out offset=\"0\">started</qn:out>", "")));
  const std::string& failed = built.failed;
  EXPECT_EQ(failed.find("fine"), std::string::npos);
  // data-job holds the job's index in report.jobs, here 1.
  EXPECT_NE(failed.find("data-job=\"1\">bad&lt;</a>"), std::string::npos) << failed;
  EXPECT_NE(failed.find("exit status 2"), std::string::npos);
  EXPECT_EQ(failed.find("line 5\n"), std::string::npos);
  EXPECT_NE(failed.find("\xe2\x80\xa6 6 earlier lines\nline 6\n"), std::string::npos) << failed;
  // The two chunks are joined with no separator and escaped for HTML, and the joined line is the
  // last one before the pre block closes.
  EXPECT_NE(failed.find("line 44\n&lt;script&gt;half and half\n</pre>"), std::string::npos);
  EXPECT_NE(failed.find("data-job=\"2\">lost</a>"), std::string::npos);
  EXPECT_NE(failed.find("no end recorded"), std::string::npos);
  EXPECT_NE(failed.find("started\n</pre>"), std::string::npos);
  // A command without an end gets -1 as its duration, which the trace later treats as unmeasured.
  EXPECT_EQ(built.report.jobs[2].commands[0].duration_ns, -1);
}

TEST(BuildReport, JobsThatNeverRan) {
  struct NeverRan {
    std::string name, waits_for, reason;
    std::string details;  // the job's object in the details
  };
  struct Case {
    std::string what;
    std::string body;
    uint32_t counts[3];
    size_t lanes;
    int64_t total_job_ns;
    // The refused job r in the third case counts here, since it is a job element; NotRun elements
    // never do.
    uint32_t summarised;              // job elements with a failure summary
    std::vector<NeverRan> never_ran;  // in the order of the log, after the jobs that ran
  };
  const std::string failed_compile =
      job("compile", "m1", "failed", 1, "2.0",
          command("cc", "", "<qn:return value=\"1\" elapsed=\"1.0\"/>"));
  const std::string refused =
      "<qn:machine name=\"m2\" PathID=\"0\"><qn:hop url=\"qn://two\"/>"
      "<qn:job name=\"r\" machine=\"m2\" PathID=\"0\" status=\"error\" "
      "StartTime=\"2024-03-05T14:07:01.0+01:00\" duration=\"0.0\" ErrorReason=\"no\"/>"
      "</qn:machine>";
  // Case 1: compile failed, so it is the one failure and link is one not run, with 2 s of job time
  // and one lane. Case 3: r, a and b all count as not run, but only r has a lane.
  const Case cases[] = {
      {"waits for a job that failed",
       failed_compile + "<qn:NotRun name=\"link\" WaitsFor=\"compile\"/>",
       {0, 1, 1},
       1,
       2000000000,
       1,
       {{"link", "compile", "",
         "{\"name\":\"link\",\"attributes\":[[\"name\",\"link\"],[\"WaitsFor\",\"compile\"]],"
         "\"parts\":[]}"}}},
      {"no job ran at all",
       "<qn:NotRun name=\"main\" reason=\"No machine path could take the job\"/>",
       {0, 0, 1},
       0,
       0,
       0,
       {{"main", "", "No machine path could take the job",
         "{\"name\":\"main\",\"attributes\":[[\"name\",\"main\"],[\"reason\",\"No machine path "
         "could take the job\"]],\"parts\":[]}"}}},
      {"a refused start and jobs that never ran all count as not run",
       refused + "<qn:NotRun name=\"a\" reason=\"The build stopped before the job started\"/>"
                 "<qn:NotRun name=\"b\" WaitsFor=\"a\" reason=\"A job it waits for did not "
                 "succeed\"/>",
       {0, 0, 3},
       1,
       0,
       1,
       {{"a", "", "The build stopped before the job started",
         "{\"name\":\"a\",\"attributes\":[[\"name\",\"a\"],[\"reason\",\"The build stopped before "
         "the job started\"]],\"parts\":[]}"},
        {"b", "a", "A job it waits for did not succeed",
         "{\"name\":\"b\",\"attributes\":[[\"name\",\"b\"],[\"WaitsFor\",\"a\"],[\"reason\",\"A "
         "job it waits for did not succeed\"]],\"parts\":[]}"}}},
      {"a hostile name and an attribute of a later writer",
       "<qn:NotRun name=\"&lt;/script&gt;&quot;\" WaitsFor=\"&amp;\" later=\"x\"/>",
       {0, 0, 1},
       0,
       0,
       0,
       {{"</script>\"", "&", "",
         "{\"name\":\"\\u003c/script\\u003e\\\"\",\"attributes\":[[\"name\",\"\\u003c/"
         "script\\u003e\\\"\"],[\"WaitsFor\",\"\\u0026\"],[\"later\",\"x\"]],\"parts\":[]}"}}},
  };
  for (const Case& c : cases) {
    const Built built = build(c.body);
    const BuildReport& report = built.report;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(report.counts[i], c.counts[i]) << c.what << " " << i;
    EXPECT_EQ(report.lanes.size(), c.lanes) << c.what;
    EXPECT_EQ(report.total_job_ns, c.total_job_ns) << c.what;
    ASSERT_GE(report.jobs.size(), c.never_ran.size()) << c.what;
    // The jobs that never ran come after every job that ran, so they are found from the end.
    const size_t first = report.jobs.size() - c.never_ran.size();
    for (size_t i = 0; i < report.jobs.size(); ++i) {
      EXPECT_EQ(report.jobs[i].never_ran, i >= first) << c.what << " " << report.jobs[i].name;
    }
    for (size_t i = 0; i < c.never_ran.size(); ++i) {
      const ReportJob& got = report.jobs[first + i];
      const NeverRan& expected = c.never_ran[i];
      EXPECT_EQ(got.name, expected.name) << c.what;
      EXPECT_EQ(got.outcome, Outcome::NOT_RUN) << c.what;
      EXPECT_EQ(got.waits_for, expected.waits_for) << c.what;
      EXPECT_EQ(got.reason, expected.reason) << c.what;
      EXPECT_EQ(got.start_ns, 0) << c.what;
      EXPECT_EQ(got.running_ns, 0) << c.what;
      EXPECT_TRUE(got.commands.empty()) << c.what;
      EXPECT_EQ(built.details.substr(got.detail_offset, got.detail_length), expected.details)
          << c.what;
    }
    // They get no summary of their own: the page lists them by name.
    EXPECT_EQ(report.failures_summarised, c.summarised) << c.what;
  }
}

}  // namespace
}  // namespace quorl
