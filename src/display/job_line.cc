#include "display/job_line.h"

#include <cstdio>

#include "text/format.h"

namespace quorl {

// Line mode only so far: outcomes print at once and no job lines are kept.

namespace {

void print_outcome(const char* format, const char* job_name) {
  // The outcome line is cut to 127 bytes, as a fixed buffer would.
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, job_name);
  std::puts(buffer);
}

}  // namespace

void report_job_succeeded(const char* job_name) { print_outcome("The job %s succeeded", job_name); }

void report_job_failed(const char* job_name) { print_outcome("The job %s failed", job_name); }

JobLine* job_line_add(const char*, const char*) { return nullptr; }

void job_line_set_command(JobLine*, const void*, uint32_t, bool, bool) {}

void job_line_remove(JobLine*) {}

}  // namespace quorl
