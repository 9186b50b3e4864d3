/*
 * Builds the self-contained report page in two writes, with the details JSON that the caller
 * streams in between. write_page_head emits the doctype, a Content-Security-Policy pinned to the
 * hash of the page script, the style, and an opened JSON script element. write_page_body closes
 * that element, then appends the summary header, the failed jobs copied from a temporary stream,
 * the jobs that never ran, the timeline markup, the longest jobs, the job table markup, the job
 * index JSON and the script. Every text from the log passes through html() or json() before it
 * reaches the page.
 */
#include "report/html_report.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "report/escape.h"
#include "report/report_page.h"

namespace quorl {
namespace {

// This is a cap on the ranked list; fewer entries appear when fewer jobs ran.
constexpr size_t LONGEST_SHOWN = 10;
// Jobs that never ran listed by name under the failures; one failure can leave thousands
// waiting, and the job table lists them all.
constexpr uint32_t NEVER_RAN_SHOWN = 100;
// Both arrays are indexed by the Outcome value cast to int, in the order succeeded, failed, not
// run, the same order as counts[0..2]. OUTCOME_NAMES also supplies the outcome strings of the job
// index JSON, while OUTCOME_CLASSES supplies CSS class names, which cannot hold a space.
const char* const OUTCOME_NAMES[] = {"succeeded", "failed", "not run"};
const char* const OUTCOME_CLASSES[] = {"succeeded", "failed", "notrun"};

// The page allows no network at all and runs only its own script, named by its hash: even a
// tag that slipped through escaping could neither run nor load anything.
std::string content_security_policy() {
  // The hash covers exactly REPORT_SCRIPT, the same bytes write_page_body puts between <script>
  // and </script>. Any change to that text or to how it is written must keep the two identical, or
  // the browser will not run the script.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(REPORT_SCRIPT), std::strlen(REPORT_SCRIPT), digest);
  // Base64 of 32 bytes takes 4 * ((32 + 2) / 3) = 44 characters, plus one for the terminating NUL
  // that EVP_EncodeBlock writes.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  // Inline styles and data: images are the only other sources allowed. The policy goes into a
  // double-quoted attribute and contains no double quote.
  return "default-src 'none'; style-src 'unsafe-inline'; img-src data:; script-src 'sha256-" +
         std::string(reinterpret_cast<char*>(base64)) + "'";
}

std::string lane_label(const ReportLane& lane) {
  // A lane with no hop text is labelled by its path id instead: machine m1 with path 0 and no hops
  // reads as m1, the separator, then "path 0". The label is raw text, so callers escape it.
  return lane.machine + " \xc2\xb7 " + (lane.hops.empty() ? "path " + lane.path_id : lane.hops);
}

// Division truncates toward zero: 1999 ns gives 1 us.
int64_t microseconds(int64_t nanoseconds) { return nanoseconds / 1000; }

std::string summary_html(const BuildReport& report, const std::string& source) {
  // The host and source come from the log, so they go through html(). The nav links point at
  // section ids that write_page_body writes later.
  std::string out = "<header><h1>Build on " + html(report.host) + "</h1>\n<p>From " + html(source) +
                    ".</p>\n<nav><a href=\"#failures\">Failed jobs</a>"
                    "<a href=\"#timeline\">Timeline</a><a href=\"#longest\">Longest jobs</a>"
                    "<a href=\"#jobs\">All jobs</a></nav>\n";
  // cut_short holds the reader's reason when the log ended early; an empty value means the log was
  // complete.
  if (!report.cut_short.empty()) {
    out += "<p class=\"warning\">The build log breaks off (" + html(report.cut_short) +
           "): this report shows what it holds up to there.</p>\n";
  }
  // The wall time is clamped to 1 ns so a zero value cannot divide by zero. Average parallelism is
  // total job time over wall time: 1 s of jobs in a 2 s build gives 0.50.
  const double wall = static_cast<double>(std::max<int64_t>(report.wall_ns, 1));
  char parallel[32];
  std::snprintf(parallel, sizeof parallel, "%.2f", static_cast<double>(report.total_job_ns) / wall);
  out += "<dl class=\"summary\" id=\"summary\">\n<dt>Start</dt><dd>" + html(report.start_text) +
         "</dd>\n<dt>Wall time</dt><dd>" + format_duration(report.wall_ns) +
         "</dd>\n<dt>Jobs</dt><dd><span class=\"succeeded\">" + std::to_string(report.counts[0]) +
         " succeeded</span>, <span class=\"failed\">" + std::to_string(report.counts[1]) +
         " failed</span>, <span class=\"notrun\">" + std::to_string(report.counts[2]) +
         " not run</span></dd>\n<dt>Machines used</dt><dd>" + std::to_string(report.machines_used) +
         " (" + std::to_string(report.lanes.size()) +
         " machine paths)</dd>\n<dt>Total job time</dt><dd>" +
         format_duration(report.total_job_ns) + "</dd>\n<dt>Parallelism</dt><dd>" + parallel +
         " on average, at most " + std::to_string(report.peak_parallel) +
         (report.peak_parallel == 1 ? " job" : " jobs") + " at once</dd>\n</dl>\n";
  // The section appears only when at least one machine error was recorded.
  if (!report.machine_errors.empty()) {
    out += "<h2>Machine problems</h2>\n<ul class=\"problems\">\n";
    for (const std::string& problem : report.machine_errors) {
      out += "<li>" + html(problem) + "</li>\n";
    }
    out += "</ul>\n";
  }
  // This opens <main>, which JOB_TABLE closes, so the sections in between must be written in the
  // order write_page_body uses.
  return out + "</header>\n<main>\n";
}

std::string longest_html(const BuildReport& report) {
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < report.jobs.size(); ++i) {
    // Jobs that never ran have no running time and are left out entirely, so they can never rank
    // among the longest.
    if (!report.jobs[i].never_ran) order.push_back(i);
  }
  const size_t shown = std::min(order.size(), LONGEST_SHOWN);
  // Only the first `shown` slots are sorted, longest first. On a tie the lower job index comes
  // first, so the order is the same on every run.
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(shown), order.end(),
                    [&](uint32_t a, uint32_t b) {
                      return report.jobs[a].running_ns != report.jobs[b].running_ns
                                 ? report.jobs[a].running_ns > report.jobs[b].running_ns
                                 : a < b;
                    });
  std::string out = "<section id=\"longest\"><h2>The longest jobs</h2>\n<ol>\n";
  for (size_t i = 0; i < shown; ++i) {
    const ReportJob& job = report.jobs[order[i]];
    const int outcome = static_cast<int>(job.outcome);
    // data-job carries the index into report.jobs, which is also the job's position in the jobs
    // array of the job index JSON.
    out += "<li><a href=\"#\" data-job=\"" + std::to_string(order[i]) + "\">" + html(job.name) +
           "</a> " + format_duration(job.running_ns) + " on " +
           html(lane_label(report.lanes[job.lane])) + " <span class=\"" + OUTCOME_CLASSES[outcome] +
           "\">" + OUTCOME_NAMES[outcome] + "</span></li>\n";
  }
  return out + "</ol></section>\n";
}

// This is fixed markup holding no report data, so it needs no escaping.
const char TIMELINE_AND_TABLE[] = R"HTML(<section id="timeline"><h2>Timeline</h2>
<p class="controls"><button id="zoom-in" type="button">Zoom in</button><button id="zoom-out" type="button">Zoom out</button><button id="zoom-fit" type="button">Fit</button>
<span class="legend"><span><i style="background:#2f8f55"></i>succeeded</span><span><i style="background:#d23c3c"></i>failed</span><span><i style="background:#9b9b9b"></i>not run</span></span>
One lane per machine path; the strip at the foot of a bar shows its commands one after another. Ctrl and the wheel zoom; click a bar for its details.</p>
<div id="timeline-view"><div id="timeline-size"></div><canvas id="timeline-canvas"></canvas></div>
<div id="tooltip" hidden></div></section>
)HTML";

// Closes the <main> opened by summary_html and adds the hidden details aside. The table body is
// left empty here, while each job's data goes into the job index JSON.
const char JOB_TABLE[] = R"HTML(<section id="jobs"><h2>All jobs</h2>
<table id="job-table"><thead><tr><th data-sort="name">Job</th><th data-sort="machine">Machine path</th><th data-sort="outcome">Outcome</th><th data-sort="duration">Duration</th><th data-sort="start">Started after</th></tr></thead><tbody></tbody></table>
<p class="pager"><button id="page-previous" type="button">Previous</button> <span id="page"></span> <button id="page-next" type="button">Next</button></p></section>
</main>
<aside id="details" hidden><button id="details-close" class="close" type="button">Close</button><div id="details-body"></div></aside>
)HTML";

// The jobs of the build that never ran, each with the job it waited for or else why, as the
// failure summary of quorl names them. Counts those listed in `listed`.
std::string never_ran_html(const BuildReport& report, uint32_t* listed) {
  // The items are built first because the heading must show the full count, which is known only
  // after the loop.
  std::string items;
  uint32_t count = 0;
  *listed = 0;
  for (size_t i = 0; i < report.jobs.size(); ++i) {
    const ReportJob& job = report.jobs[i];
    if (!job.never_ran) continue;
    ++count;
    // Past NEVER_RAN_SHOWN a job is still counted but not listed: 150 never-ran jobs give a
    // heading of 150 and 100 items.
    if (*listed == NEVER_RAN_SHOWN) continue;
    ++*listed;
    items += "<li><a href=\"#\" data-job=\"" + std::to_string(i) + "\">" + html(job.name) + "</a>";
    // The job waited on takes precedence; the reason is shown only when no waited-on job is named.
    // A job with neither gets a bare link.
    if (!job.waits_for.empty()) {
      items += " (waits for " + html(job.waits_for) + ")";
    } else if (!job.reason.empty()) {
      items += " (" + html(job.reason) + ")";
    }
    items += "</li>\n";
  }
  // When every job ran there is no heading at all.
  if (count == 0) return {};
  return "<h3 id=\"not-run\">Did not run (" + std::to_string(count) +
         ")</h3>\n<ul class=\"not-run\">\n" + items + "</ul>\n";
}

bool copy_stream(FILE* from, FILE* to) {
  // The stream is rewound first because it was just written to and sits at its end.
  if (std::fseek(from, 0, SEEK_SET) != 0) return false;
  char block[65536];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, from)) > 0) {
    if (std::fwrite(block, 1, got, to) != got) return false;
  }
  // The loop also ends on a read error, so ferror tells that apart from a clean end of file.
  return !std::ferror(from);
}

}  // namespace

// The unit is chosen after truncating to microseconds: milliseconds with three decimals below 1
// ms, then seconds with three decimals below 1 s, then two decimals below 10 s, then minutes, then
// hours. For example, 999999999 ns is 999999 us and prints as 1.000 s, and 9999999999 ns prints as
// 10.00 s.
std::string format_duration(int64_t nanoseconds) {
  const int64_t microseconds = nanoseconds / 1000;
  char text[64];
  if (microseconds < 1000) {
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(microseconds) / 1000);
  } else if (microseconds < 10000000) {
    std::snprintf(text, sizeof text, microseconds < 1000000 ? "%.3f s" : "%.2f s",
                  static_cast<double>(microseconds) / 1e6);
  } else {
    // Seconds are rounded to the nearest here, but the hour form then truncates to whole minutes:
    // 7380 s is 2 h 03 min.
    const int64_t seconds = (microseconds + 500000) / 1000000;
    if (seconds < 3600) {
      std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(seconds / 60),
                    static_cast<long long>(seconds % 60));
    } else {
      std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(seconds / 3600),
                    static_cast<long long>(seconds / 60 % 60));
    }
  }
  return text;
}

// All times are whole microseconds. Every text from the log goes through json(), which keeps the
// result ASCII and free of '<', so it can sit inside a script element.
std::string job_index_json(const BuildReport& report) {
  std::string out = "{\"start\":" + json(report.start_text) + ",\"host\":" + json(report.host) +
                    ",\"wall_us\":" + std::to_string(microseconds(report.wall_ns)) +
                    ",\"summary\":{\"succeeded\":" + std::to_string(report.counts[0]) +
                    ",\"failed\":" + std::to_string(report.counts[1]) +
                    ",\"not_run\":" + std::to_string(report.counts[2]) +
                    ",\"machines_used\":" + std::to_string(report.machines_used) +
                    ",\"total_job_us\":" + std::to_string(microseconds(report.total_job_ns)) +
                    ",\"peak_parallel\":" + std::to_string(report.peak_parallel) +
                    "},\"machine_errors\":[";
  for (size_t i = 0; i < report.machine_errors.size(); ++i) {
    // A comma goes before every element except the first.
    out += (i == 0 ? "" : ",") + json(report.machine_errors[i]);
  }
  out += "],\"lanes\":[";
  for (size_t i = 0; i < report.lanes.size(); ++i) {
    const ReportLane& lane = report.lanes[i];
    out += std::string(i == 0 ? "" : ",") + "{\"machine\":" + json(lane.machine) +
           ",\"path\":" + json(lane.path_id) + ",\"hops\":" + json(lane.hops) +
           ",\"rows\":" + std::to_string(lane.rows) + "}";
  }
  out += "],\"jobs\":[";
  for (size_t i = 0; i < report.jobs.size(); ++i) {
    // Jobs are written in report.jobs order, so the n-th object has index n. The newline between
    // objects shortens the lines without changing the JSON.
    const ReportJob& job = report.jobs[i];
    // A job that never ran has no lane: -1.
    out += std::string(i == 0 ? "" : ",\n") + "{\"name\":" + json(job.name) +
           ",\"lane\":" + (job.never_ran ? std::string("-1") : std::to_string(job.lane)) +
           ",\"row\":" + std::to_string(job.row) + ",\"outcome\":\"" +
           OUTCOME_NAMES[static_cast<int>(job.outcome)] + "\",\"status\":" + json(job.status) +
           ",\"start_us\":" + std::to_string(microseconds(job.start_ns)) +
           ",\"duration_us\":" + std::to_string(microseconds(job.running_ns)) +
           ",\"delay_us\":" + std::to_string(microseconds(job.delay_ns)) +
           ",\"reason\":" + json(job.reason) + ",\"waits_for\":" + json(job.waits_for) +
           ",\"detail\":[" + std::to_string(job.detail_offset) + "," +
           std::to_string(job.detail_length) + "],\"commands\":[";
    // Each command is a [name, microseconds, failed] triple. A negative duration is written as -1
    // instead of being divided.
    for (size_t c = 0; c < job.commands.size(); ++c) {
      const CommandSpan& command = job.commands[c];
      out += std::string(c == 0 ? "" : ",") + "[" + json(command.name) + "," +
             std::to_string(command.duration_ns < 0 ? -1 : microseconds(command.duration_ns)) +
             "," + (command.failed ? "true" : "false") + "]";
    }
    out += "]}";
  }
  return out + "]}";
}

// The head ends inside an open application/json script element. The caller must write only the
// details JSON, escaped the way json() escapes, before calling write_page_body, which closes the
// element.
bool write_page_head(FILE* page) {
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
      content_security_policy() +
      "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>quorl build report</title>\n<style>" +
      REPORT_STYLE +
      "</style>\n"
      "<script type=\"application/json\" id=\"quorl-details\">";
  // fputs returns a negative value, EOF, on failure.
  return std::fputs(head.c_str(), page) >= 0;
}

bool write_page_body(const BuildReport& report, FILE* failed, const std::string& source,
                     FILE* page) {
  // Closes the details script element that write_page_head left open.
  std::string text = "</script>\n</head>\n<body>\n" + summary_html(report, source);
  // Jobs that never ran count as failures in this heading: 1 failed plus 150 not run gives Failed
  // jobs (151).
  const uint32_t failures = report.counts[1] + report.counts[2];
  text += "<section id=\"failures\"><h2>Failed jobs (" + std::to_string(failures) + ")</h2>\n";
  if (failures == 0) text += "<p>No job failed.</p>\n";
  // This text is written before the copy so that the copied summaries land inside the failures
  // section.
  if (std::fputs(text.c_str(), page) < 0 || !copy_stream(failed, page)) return false;
  uint32_t never_ran_listed = 0;
  text = never_ran_html(report, &never_ran_listed);
  // failures_summarised counts the summaries in the copied stream. Whatever neither those nor the
  // never-ran list covers is reported as a remainder: 151 failures with 1 summary and 100 listed
  // leaves 50.
  const uint32_t shown = report.failures_summarised + never_ran_listed;
  if (failures > shown) {
    text += "<p>And " + std::to_string(failures - shown) +
            " more: the job table lists every job (sort it by outcome).</p>\n";
  }
  // REPORT_SCRIPT must be written here byte for byte, exactly as content_security_policy hashed
  // it.
  text += "</section>\n" + std::string(TIMELINE_AND_TABLE) + longest_html(report) + JOB_TABLE +
          "<script type=\"application/json\" id=\"quorl-jobs\">" + job_index_json(report) +
          "</script>\n<script>" + REPORT_SCRIPT + "</script>\n</body></html>\n";
  return std::fputs(text.c_str(), page) >= 0;
}

}  // namespace quorl
