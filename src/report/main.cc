// quorl-report: a picture of a build from its build_log.xml. See docs/quorl-report.1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "report/build_log_reader.h"
#include "report/build_report.h"
#include "report/chrome_trace.h"
#include "report/html_report.h"
#include "report/report_files.h"

namespace quorl {
namespace {

// The log defaults to build_log.xml and may be "-" for standard input.
const char USAGE[] = "usage: quorl-report [-o report.html] [--trace trace.json] [build_log.xml]\n";

// An empty trace path means no trace is written.
struct Options {
  std::string log = "build_log.xml";
  std::string page = "report.html";
  std::string trace;
};

// Prints one diagnostic line and yields exit status 1 for run and main to return.
int fail(const std::string& text) {
  std::fprintf(stderr, "quorl-report: %s\n", text.c_str());
  return 1;
}

// Answers 0 when the command line is good, -1 after the help, or the status to exit with.
int parse_options(int argc, char** argv, Options* options) {
  bool log_named = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "-h" || word == "--help") {
      std::fputs(USAGE, stdout);
      return -1;
    }
    // These flags take the next argument as their file name; -o and --output both set the page.
    const bool names_file = word == "-o" || word == "--output" || word == "--trace";
    if (names_file && i + 1 < argc) {
      (word == "--trace" ? options->trace : options->page) = argv[++i];
      continue;
    }
    // Usage is printed and the parse fails for a file flag with nothing after it, any other word
    // starting with '-' except "-" itself, or a second log name.
    if (names_file || (word.starts_with("-") && word != "-") || log_named) {
      std::fputs(USAGE, stderr);
      return 1;
    }
    options->log = word;
    log_named = true;
  }
  return 0;
}

int run(const Options& options) {
  // "-" reads standard input, which is never closed here.
  FILE* log = options.log == "-" ? stdin : std::fopen(options.log.c_str(), "rb");
  if (log == nullptr) return fail("cannot open " + options.log + ": " + std::strerror(errno));
  PendingFile page;
  std::string error;
  if (!page.create(options.page, &error)) {
    if (log != stdin) std::fclose(log);
    return fail("cannot create " + options.page + ": " + error);
  }
  // This file collects the failed jobs' summaries while the log is read; write_page_body copies
  // them into the page afterwards.
  FILE* failed = std::tmpfile();
  // The head must be on the page before reading, because the builder is handed the page stream
  // while the log is read.
  if (failed == nullptr || !write_page_head(page.stream())) {
    if (log != stdin) std::fclose(log);
    return fail("cannot write " + options.page + ": " + std::strerror(errno));
  }
  BuildReport report;
  ReportBuilder builder(&report, page.stream(), failed);
  const LogReadResult result = read_build_log(log, &builder, &error);
  if (log != stdin) std::fclose(log);
  // Input that is unreadable or not a build log ends the run without committing the page.
  if (result == LogReadResult::NOT_A_BUILD_LOG) {
    std::fclose(failed);
    return fail(options.log + " is not a build log: " + error);
  }
  if (result == LogReadResult::READ_FAILED) {
    std::fclose(failed);
    return fail("cannot read " + options.log + ": " + error);
  }
  // A log that breaks off still yields a report; the reason goes onto the page and to stderr.
  if (result == LogReadResult::CUT_SHORT) {
    report.cut_short = error;
    std::fprintf(stderr, "quorl-report: %s breaks off (%s): the report shows what it holds\n",
                 options.log.c_str(), error.c_str());
  }
  // Called after reading and before the page body is written from the report.
  builder.finish();
  const bool body = write_page_body(report, failed, options.log, page.stream());
  std::fclose(failed);
  // errno explains a failed body write, while a failed commit supplies its own error text.
  if (!body || !page.commit(&error)) {
    return fail("cannot write " + options.page + ": " + (body ? error : std::strerror(errno)));
  }
  // The trace is written only after the page is committed, from the same report.
  if (options.trace.empty()) return 0;
  PendingFile trace;
  if (!trace.create(options.trace, &error)) {
    return fail("cannot create " + options.trace + ": " + error);
  }
  if (!write_chrome_trace(report, trace.stream())) {
    return fail("cannot write " + options.trace + ": " + std::strerror(errno));
  }
  if (!trace.commit(&error)) return fail("cannot write " + options.trace + ": " + error);
  return 0;
}

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  quorl::Options options;
  const int status = quorl::parse_options(argc, argv, &options);
  // The -1 returned after the help becomes exit status 0.
  if (status != 0) return status < 0 ? 0 : status;
  return quorl::run(options);
}
