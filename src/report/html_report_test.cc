#include "report/html_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorl {
namespace {

TEST(HtmlReport, Durations) {
  struct Case {
    int64_t nanoseconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "0.000 ms"},
      {250000, "0.250 ms"},
      {999999999, "1.000 s"},
      {3250000000, "3.25 s"},
      {9999999999, "10.00 s"},
      {245000000000, "4 min 05 s"},
      {7380000000000, "2 h 03 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.nanoseconds), c.text) << c.nanoseconds;
}

TEST(HtmlReport, PageTakesTheLogOnlyAsText) {
  BuildReport report;
  report.host = "<b>host</b>";
  report.start_text = "2024-03-05T14:07:09.0+01:00";
  report.wall_ns = 2000000000;
  report.lanes = {{"m</script>", "0", "", 1, 1}};
  ReportJob job;
  job.name = "</script><script>alert(1)</script>";
  job.status = "failed";
  job.outcome = Outcome::FAILED;
  job.running_ns = 1000000000;
  report.jobs = {job};
  report.counts[1] = 1;
  report.total_job_ns = job.running_ns;
  report.peak_parallel = 1;
  report.machines_used = 1;
  report.machine_errors = {"m: qn://m: connection error: <lost>"};
  char* buffer = nullptr;
  size_t size = 0;
  FILE* page = open_memstream(&buffer, &size);
  FILE* failed = std::tmpfile();
  std::fputs("<section class=\"failure\">summary</section>\n", failed);
  ASSERT_TRUE(write_page_head(page));
  std::fputs("[]", page);  // the details
  ASSERT_TRUE(write_page_body(report, failed, "log & co.xml", page));
  std::fclose(failed);
  std::fclose(page);
  const std::string text(buffer, size);
  std::free(buffer);
  // The page's own three script elements, and none made of the log's texts.
  size_t scripts = 0;
  for (size_t at = text.find("<script"); at != std::string::npos;
       at = text.find("<script", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 3u);
  EXPECT_NE(text.find("<h1>Build on &lt;b&gt;host&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(text.find("From log &amp; co.xml."), std::string::npos);
  EXPECT_NE(text.find("<li>m: qn://m: connection error: &lt;lost&gt;</li>"), std::string::npos);
  EXPECT_NE(text.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
  EXPECT_NE(text.find("<dd>2.00 s</dd>"), std::string::npos);
  EXPECT_NE(text.find("0.50 on average, at most 1 job at once"), std::string::npos);
  EXPECT_NE(text.find("<section class=\"failure\">summary</section>"), std::string::npos);
  EXPECT_NE(text.find("script-src 'sha256-"), std::string::npos);
}

}  // namespace
}  // namespace quorl
