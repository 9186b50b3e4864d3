/*
 * Builds BuildReport values by hand and checks the text of the trace written for them, using an
 * in-memory stream. The first test covers process and thread numbering, the escaping of names, and
 * how commands are laid out and cut inside their job. The second checks that jobs that never ran
 * appear only in otherData and never as events.
 */
#include "report/chrome_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace quorl {
namespace {

// open_memstream sets `buffer` and `size` only once the stream is closed, so they are read after
// fclose and the buffer is freed by the caller.
std::string trace_of(const BuildReport& report) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  EXPECT_TRUE(write_chrome_trace(report, stream));
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(ChromeTrace, ProcessesThreadsAndNestedEvents) {
  BuildReport report;
  report.host = "ci";
  report.lanes = {{"m1", "0", "qn://a \xe2\x86\x92 qni://b", 2, 2}, {"m1", "1", "", 1, 1}};
  ReportJob first;
  first.name = "compile <x>";
  first.status = "failed";
  first.outcome = Outcome::FAILED;
  first.start_ns = 1500;
  first.running_ns = 3000000;
  // The second command has no end: it lasts to the job's end.
  first.commands = {{"cc", 1000000, false}, {"ld", -1, true}};
  ReportJob second = first;
  second.name = "b";
  second.row = 1;
  // A 9 ms command inside a 3 ms job is cut to 3000.000 µs, on the job's row-1 thread, tid 2.
  second.commands = {{"long", 9000000, false}};  // longer than its job: cut to nest
  ReportJob third = first;
  third.name = "c";
  third.lane = 1;
  third.commands.clear();
  report.jobs = {first, second, third};
  const std::string trace = trace_of(report);
  const char* const expected[] = {
      "{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"m1\"}}",
      "\"name\":\"thread_name\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"qn://a \\u2192 "
      "qni://b\"}}",
      "\"name\":\"thread_name\",\"pid\":1,\"tid\":2,\"args\":{\"name\":\"qn://a \\u2192 qni://b "
      "#2\"}}",
      "\"name\":\"thread_name\",\"pid\":1,\"tid\":3,\"args\":{\"name\":\"path 1\"}}",
      "{\"ph\":\"X\",\"cat\":\"job\",\"name\":\"compile \\u003cx\\u003e\",\"ts\":1.500,"
      "\"dur\":3000.000,\"pid\":1,\"tid\":1,\"args\":{\"outcome\":\"failed\"",
      "{\"ph\":\"X\",\"cat\":\"command\",\"name\":\"cc\",\"ts\":1.500,\"dur\":1000.000,\"pid\":1,"
      "\"tid\":1,\"args\":{\"failed\":false,\"measured\":true}}",
      "{\"ph\":\"X\",\"cat\":\"command\",\"name\":\"ld\",\"ts\":1001.500,\"dur\":2000.000,"
      "\"pid\":1,\"tid\":1,\"args\":{\"failed\":true,\"measured\":false}}",
      "{\"ph\":\"X\",\"cat\":\"command\",\"name\":\"long\",\"ts\":1.500,\"dur\":3000.000,"
      "\"pid\":1,\"tid\":2,",
      "{\"ph\":\"X\",\"cat\":\"job\",\"name\":\"c\",\"ts\":1.500,\"dur\":3000.000,\"pid\":1,"
      "\"tid\":3,",
  };
  for (const char* text : expected) EXPECT_NE(trace.find(text), std::string::npos) << text;
  // A second lane on the same machine must not open a second process.
  EXPECT_EQ(trace.find("process_name\",\"pid\":2"), std::string::npos) << "one process a machine";
  EXPECT_EQ(trace.substr(trace.size() - 4), "\n]}\n");
  // Without jobs the last event is a thread's name, with no separator after it.
  report.jobs.clear();
  const std::string empty = trace_of(report);
  // The last metadata event is lane 1's thread_sort_index with sort_index 3, followed directly by
  // the closing of the array.
  EXPECT_EQ(empty.substr(empty.size() - 9), "\":3}}\n]}\n");
}

TEST(ChromeTrace, JobsThatNeverRanAreMetadataOnly) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> never_ran;  // waits_for, reason
    std::string other_data;
  };
  const Case cases[] = {
      {"none", {}, "\"otherData\":{\"BuildHost\":\"ci\",\"StartTime\":\"\"},"},
      {"waiting and stopped",
       {{"compile", ""}, {"", "The build stopped before the job started"}},
       "\"otherData\":{\"BuildHost\":\"ci\",\"StartTime\":\"\",\"NotRun\":[{\"name\":\"n0\","
       "\"WaitsFor\":\"compile\"},{\"name\":\"n1\",\"reason\":\"The build stopped before the job "
       "started\"}]},"},
  };
  for (const Case& c : cases) {
    BuildReport report;
    report.host = "ci";
    report.lanes = {{"m1", "0", "", 1, 1}};
    ReportJob ran;
    ran.name = "compile";
    ran.running_ns = 1000;
    report.jobs = {ran};
    for (size_t i = 0; i < c.never_ran.size(); ++i) {
      ReportJob job;
      job.name = "n" + std::to_string(i);
      job.never_ran = true;
      job.outcome = Outcome::NOT_RUN;
      job.waits_for = c.never_ran[i].first;
      job.reason = c.never_ran[i].second;
      report.jobs.push_back(job);
    }
    const std::string trace = trace_of(report);
    EXPECT_NE(trace.find(c.other_data), std::string::npos) << c.what << "\n" << trace;
    // One event for the job that ran, none for those without times.
    EXPECT_NE(trace.find("\"cat\":\"job\",\"name\":\"compile\""), std::string::npos) << c.what;
    EXPECT_EQ(trace.find("\"cat\":\"job\",\"name\":\"n"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace quorl
