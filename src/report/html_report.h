// report.html: one self-contained page. Its head carries the jobs' details as one JSON array
// (written while the log is read, so the head is written first); the body, written once the
// whole log is read, has the summary, the failed jobs, the ten longest jobs, the timeline and
// the job table, with the job index as JSON and the page's script.
#pragma once

#include <cstdio>
#include <string>

#include "report/build_report.h"

namespace quorl {

/// Writes the page up to the start of the details' JSON text. False when a write fails.
[[nodiscard]] bool write_page_head(FILE* page);

/// Ends the details and writes the body from `report`, copying the failed jobs' summaries from
/// `failed` (read from its start). `source` names the build log in the page. False when a
/// read or write fails.
[[nodiscard]] bool write_page_body(const BuildReport& report, FILE* failed,
                                   const std::string& source, FILE* page);

/// Durations as the page shows them: "0.250 ms", "3.25 s", "4 min 05 s", "2 h 03 min".
std::string format_duration(int64_t nanoseconds);

/// The job index of the page: build figures, lanes and one object per job, as JSON.
std::string job_index_json(const BuildReport& report);

}  // namespace quorl
