// The build as a Chrome trace (the trace-event JSON format that chrome://tracing and Perfetto
// open): a process per machine, a thread per machine path, a complete event per job and,
// nested in it, one per command.
#pragma once

#include <cstdio>

#include "report/build_report.h"

namespace quorl {

/// Writes the trace of `report` to `trace`. Jobs that ran at once on one path would overlap
/// on one thread, which trace viewers cannot nest: the path's second row of jobs is a second
/// thread, named after the path with "#2", and so on. False when a write fails.
[[nodiscard]] bool write_chrome_trace(const BuildReport& report, FILE* trace);

}  // namespace quorl
