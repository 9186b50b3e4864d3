/*
 * Turns a finished BuildReport into Chrome trace-event JSON in a single pass. Metadata events come
 * first: a process for each distinct machine, then one thread for each row of each lane. After
 * them comes one complete event per job that ran, with its commands nested inside it. Jobs that
 * never ran appear only under otherData. All output goes through TraceWriter, which buffers it,
 * puts commas between events, and reports write failure only at the final flush.
 */
#include "report/chrome_trace.h"

#include <algorithm>
#include <map>
#include <string>

#include "report/escape.h"

namespace quorl {
namespace {

// Indexed by the Outcome value, so the order must match the enum.
const char* const OUTCOME_NAMES[] = {"succeeded", "failed", "not run"};

// Trace times are microseconds; three decimals keep the log's nanoseconds.
std::string microseconds(int64_t nanoseconds) {
  // Worked example: 1500 ns gives "1.500", and -1500 gives -1 with a remainder of 500, so
  // "-1.500". For -500 the quotient is 0, which prints no sign, so the sign is added separately to
  // make "-0.500".
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(nanoseconds / 1000),
                static_cast<long long>(std::abs(nanoseconds % 1000)));
  return nanoseconds < 0 && nanoseconds > -1000 ? "-" + std::string(text) : text;
}

std::string metadata(const char* name, uint32_t pid, uint32_t tid, const std::string& args) {
  return "{\"ph\":\"M\",\"name\":\"" + std::string(name) + "\",\"pid\":" + std::to_string(pid) +
         ",\"tid\":" + std::to_string(tid) + ",\"args\":{" + args + "}}";
}

// Jobs that never ran have no time to place them at: the trace names them among its metadata,
// as "NotRun": [{"name": ..., "WaitsFor": ..., "reason": ...}], or not at all when none.
std::string not_run_data(const BuildReport& report) {
  std::string out;
  for (const ReportJob& job : report.jobs) {
    if (!job.never_ran) continue;
    // The leading comma is there because this text is placed right after StartTime inside
    // otherData; empty fields are left out.
    out += (out.empty() ? ",\"NotRun\":[" : ",") + std::string("{\"name\":") + json(job.name);
    if (!job.waits_for.empty()) out += ",\"WaitsFor\":" + json(job.waits_for);
    if (!job.reason.empty()) out += ",\"reason\":" + json(job.reason);
    out += "}";
  }
  return out.empty() ? out : out + "]";
}

class TraceWriter {
 public:
  TraceWriter(FILE* trace) : trace_(trace) {}
  void put(const std::string& text) {
    buffer_ += text;
    // The buffer is written out once it passes 1 MiB. The result of this flush is dropped, but the
    // stream's error indicator stays set, so the final flush still reports the failure.
    if (buffer_.size() > (1 << 20)) flush();
  }
  /// One element of the event array: a separator before all but the first.
  void event(const std::string& text) {
    if (!first_) buffer_ += ",\n";
    first_ = false;
    buffer_ += text;
    if (buffer_.size() > (1 << 20)) flush();
  }
  bool flush() {
    const bool written = std::fwrite(buffer_.data(), 1, buffer_.size(), trace_) == buffer_.size();
    buffer_.clear();
    // False on a short write or on any earlier error left on the stream.
    return written && !std::ferror(trace_);
  }

 private:
  FILE* trace_;
  std::string buffer_;
  bool first_ = true;
};

}  // namespace

bool write_chrome_trace(const BuildReport& report, FILE* trace) {
  TraceWriter out(trace);
  out.put("{\"displayTimeUnit\":\"ms\",\"otherData\":{\"BuildHost\":" + json(report.host) +
          ",\"StartTime\":" + json(report.start_text) + not_run_data(report) +
          "},\n\"traceEvents\":[\n");
  // Processes by machine name, in the order the lanes were found; threads by lane and row.
  std::map<std::string, uint32_t> pids;
  std::vector<uint32_t> lane_pid, lane_first_tid;
  uint32_t next_tid = 1;
  for (const ReportLane& lane : report.lanes) {
    // Process ids start at 1 in the order machines are first seen; a second lane on the same
    // machine reuses the id that is already stored.
    auto [it, added] = pids.emplace(lane.machine, static_cast<uint32_t>(pids.size() + 1));
    if (added) {
      out.event(metadata("process_name", it->second, 0, "\"name\":" + json(lane.machine)));
      out.event(metadata("process_sort_index", it->second, 0,
                         "\"sort_index\":" + std::to_string(it->second)));
    }
    lane_pid.push_back(it->second);
    lane_first_tid.push_back(next_tid);
    // A lane with no hops is named by its path id, e.g. "path 1". A lane with 0 rows still gets
    // one thread.
    const std::string label = lane.hops.empty() ? "path " + lane.path_id : lane.hops;
    for (uint32_t row = 0; row < std::max<uint32_t>(lane.rows, 1); ++row) {
      const std::string name = row == 0 ? label : label + " #" + std::to_string(row + 1);
      out.event(metadata("thread_name", it->second, next_tid, "\"name\":" + json(name)));
      out.event(metadata("thread_sort_index", it->second, next_tid,
                         "\"sort_index\":" + std::to_string(next_tid)));
      ++next_tid;
    }
  }
  for (const ReportJob& job : report.jobs) {
    if (job.never_ran) continue;
    const std::string where = ",\"pid\":" + std::to_string(lane_pid[job.lane]) +
                              ",\"tid\":" + std::to_string(lane_first_tid[job.lane] + job.row);
    std::string event =
        "{\"ph\":\"X\",\"cat\":\"job\",\"name\":" + json(job.name) +
        ",\"ts\":" + microseconds(job.start_ns) + ",\"dur\":" + microseconds(job.running_ns) +
        where + ",\"args\":{\"outcome\":\"" + OUTCOME_NAMES[static_cast<int>(job.outcome)] +
        "\",\"status\":" + json(job.status) + ",\"StartTime\":" + json(job.start_text);
    if (!job.reason.empty()) event += ",\"ErrorReason\":" + json(job.reason);
    if (job.delay_ns > 0) event += ",\"DelayTime_us\":" + microseconds(job.delay_ns);
    event += "}}";
    // Commands one after another from the job's start, cut at its end so that they nest.
    const int64_t end = job.start_ns + job.running_ns;
    int64_t at = job.start_ns;
    // Commands are placed end to end from the job's start. An unmeasured command (-1) fills the
    // rest of the job, and a longer one is cut at the job's end. Worked example: a job starts at
    // 1500 ns and runs 3 ms; cc takes 1 ms, then ld takes the remaining 2 ms from 1001.5 µs.
    for (const CommandSpan& command : job.commands) {
      const int64_t length =
          std::min(command.duration_ns < 0 ? end - at : command.duration_ns, end - at);
      // Only happens when the job's end lies before its start, i.e. a negative running time.
      if (length < 0) break;
      event += ",\n{\"ph\":\"X\",\"cat\":\"command\",\"name\":" + json(command.name) +
               ",\"ts\":" + microseconds(at) + ",\"dur\":" + microseconds(length) + where +
               ",\"args\":{\"failed\":" + (command.failed ? "true" : "false") +
               ",\"measured\":" + (command.duration_ns < 0 ? "false" : "true") + "}}";
      at += length;
    }
    // The job and its commands form one event call, with ",\n" between them, so the writer's
    // separator goes only between jobs.
    out.event(event);
  }
  // Closes the event array and the top-level object; this works even with no events at all.
  out.put("\n]}\n");
  return out.flush();
}

}  // namespace quorl
