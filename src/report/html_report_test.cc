/*
 * Tests duration formatting at each unit boundary. It also renders whole pages into memory to
 * check the never-ran list and that log texts reach the page only in escaped form. Each page is
 * built in the order the writer needs: head, then an empty details array, then body.
 */
#include "report/html_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorl {
namespace {

TEST(HtmlReport, Durations) {
  struct Case {
    int64_t nanoseconds;
    std::string text;
  };
  // Traced boundaries: 999999999 ns rounds up to 1.000 s in the three-decimal form, 9999999999 ns
  // to 10.00 s in the two-decimal form, and 245 s reaches the minute form.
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

// Renders a full page to a string through open_memstream, a POSIX call, with the failed-job
// summaries kept in a temporary file.
std::string page_of(const BuildReport& report, const std::string& failed_text) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* page = open_memstream(&buffer, &size);
  FILE* failed = std::tmpfile();
  // This leaves the file positioned at its end; write_page_body rewinds it before copying.
  std::fputs(failed_text.c_str(), failed);
  EXPECT_TRUE(write_page_head(page));
  // The details array is written between head and body, in the position the real caller uses.
  std::fputs("[]", page);  // the details
  EXPECT_TRUE(write_page_body(report, failed, "log & co.xml", page));
  std::fclose(failed);
  // open_memstream sets buffer and size only after a flush or close, so the page is closed before
  // they are read.
  std::fclose(page);
  const std::string text(buffer, size);
  std::free(buffer);
  return text;
}

ReportJob never_ran(const std::string& name, const std::string& waits_for,
                    const std::string& reason) {
  ReportJob job;
  job.name = name;
  job.never_ran = true;
  job.outcome = Outcome::NOT_RUN;
  job.waits_for = waits_for;
  job.reason = reason;
  return job;
}

TEST(HtmlReport, JobsThatNeverRanAreListedAfterTheFailedJobs) {
  struct Case {
    std::string what;
    std::vector<ReportJob> jobs;     // after one failed job that ran
    std::vector<std::string> texts;  // in this order on the page
    std::string absent;
  };
  // Each case follows one failed job at index 0, so the never-ran jobs start at data-job 1. The
  // texts must appear in the listed order, and `absent` must appear nowhere.
  const Case cases[] = {
      {"one waiting",
       {never_ran("link", "compile", "A job it waits for did not succeed")},
       {"<h2>Failed jobs (2)</h2>", "<section class=\"failure\">compile</section>",
        "<h3 id=\"not-run\">Did not run (1)</h3>",
        "<li><a href=\"#\" data-job=\"1\">link</a> (waits for compile)</li>", "</section>"},
       "And "},
      {"a reason, no reason, hostile texts",
       {never_ran("main", "", "No machine path could take the job"), never_ran("bare", "", ""),
        never_ran("<img src=x>", "</li>&", "")},
       {"Did not run (3)",
        "<li><a href=\"#\" data-job=\"1\">main</a> (No machine path could take the job)</li>",
        "<li><a href=\"#\" data-job=\"2\">bare</a></li>",
        "<li><a href=\"#\" data-job=\"3\">&lt;img src=x&gt;</a> (waits for &lt;/li&gt;&amp;)"
        "</li>",
        "{\"name\":\"main\",\"lane\":-1,", "\"reason\":\"No machine path could take the job\"",
        "\"waits_for\":\"\\u003c/li\\u003e\\u0026\""},
       "<img"},
      {"more than a page lists",
       std::vector<ReportJob>(150, never_ran("w", "compile", "")),
       {"Did not run (150)", "data-job=\"100\">w</a>",
        "<p>And 50 more: the job table lists every job"},
       "data-job=\"101\">w</a>"},
  };
  for (const Case& c : cases) {
    BuildReport report;
    // There is one lane, so the failed job on lane 0 has a label in the longest list.
    report.lanes = {{"m1", "0", "", 1, 1}};
    ReportJob failed;
    failed.name = "compile";
    failed.outcome = Outcome::FAILED;
    failed.running_ns = 1000000000;
    report.jobs = {failed};
    report.jobs.insert(report.jobs.end(), c.jobs.begin(), c.jobs.end());
    report.counts[1] = 1;
    report.counts[2] = static_cast<uint32_t>(c.jobs.size());
    // One summary is in the failed stream, so only never-ran jobs beyond the list limit produce an
    // "And N more" line: 151 failures with 1 + 100 shown leaves 50 more.
    report.failures_summarised = 1;
    const std::string text = page_of(report, "<section class=\"failure\">compile</section>\n");
    // Each search resumes past the previous match, which enforces the order.
    size_t at = 0;
    for (const std::string& expected : c.texts) {
      const size_t found = text.find(expected, at);
      EXPECT_NE(found, std::string::npos) << c.what << ": " << expected;
      if (found != std::string::npos) at = found + expected.size();
    }
    EXPECT_EQ(text.find(c.absent), std::string::npos) << c.what;
    // Without times they are none of the longest jobs.
    const size_t longest = text.find("<section id=\"longest\">");
    // The search starts only where the longest section begins. The never-ran links come before it,
    // so a data-job="1" found here would be a never-ran job ranked among the longest.
    EXPECT_EQ(text.find("data-job=\"1\"", longest), std::string::npos) << c.what;
  }
}

TEST(HtmlReport, PageTakesTheLogOnlyAsText) {
  BuildReport report;
  report.host = "<b>host</b>";
  report.start_text = "2024-03-05T14:07:09.0+01:00";
  report.wall_ns = 2000000000;
  // The lane's machine name carries hostile text too; it reaches the page through the longest list
  // and the job index.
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
  // Counts every opening tag: the details element, the job index element and the page script. A
  // fourth would mean log text was emitted as markup.
  for (size_t at = text.find("<script"); at != std::string::npos;
       at = text.find("<script", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 3u);
  EXPECT_NE(text.find("<h1>Build on &lt;b&gt;host&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(text.find("From log &amp; co.xml."), std::string::npos);
  EXPECT_NE(text.find("<li>m: qn://m: connection error: &lt;lost&gt;</li>"), std::string::npos);
  // The hostile job name appears only in JSON-escaped form, inside the job index.
  EXPECT_NE(text.find("\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"), std::string::npos);
  EXPECT_NE(text.find("<dd>2.00 s</dd>"), std::string::npos);
  // 1 s of job time over 2 s of wall time.
  EXPECT_NE(text.find("0.50 on average, at most 1 job at once"), std::string::npos);
  EXPECT_NE(text.find("<section class=\"failure\">summary</section>"), std::string::npos);
  EXPECT_NE(text.find("script-src 'sha256-"), std::string::npos);
}

}  // namespace
}  // namespace quorl
