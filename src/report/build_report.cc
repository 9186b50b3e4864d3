/*
 * Turns the reader's events into a BuildReport, a JSON details file and HTML failure sections.
 * job_begin opens a ReportJob and a JSON object in the details. Environment, command, parameter,
 * line and job_item calls then append its parts, and job_end closes the object and records its
 * byte offset and length. For at most FAILURES_SHOWN jobs that did not succeed, a section goes to
 * the failed file, with the output tail of each failing command. finish, called after reading,
 * closes the JSON array, flushes it, places jobs into rows per lane, counts outcomes and measures
 * peak parallelism.
 */
#include "report/build_report.h"

#include <algorithm>
#include <set>
#include <utility>

#include "report/escape.h"
#include "report/log_time.h"

namespace quorl {
namespace {

// Lines of each output stream of a failed command shown in its summary; the job's details
// hold them all.
constexpr size_t TAIL_LINES = 40;
// A line the log cut into chunks is kept to this length in a summary.
constexpr size_t TAIL_LINE_LIMIT = 4096;
// Details are gathered in details_buffer_ until it holds at least 1 << 20 (1048576) bytes, then
// written to the file in one call.
constexpr size_t DETAILS_FLUSH = 1 << 20;
// Failed jobs summarised in full at the top of the page; the job table lists the rest, so
// that a build where thousands failed still gives a page of few elements.
constexpr uint32_t FAILURES_SHOWN = 50;

// A missing attribute or one that does not parse counts as zero nanoseconds.
int64_t duration_of(const LogAttributes& attributes, const char* name) {
  int64_t nanoseconds = 0;
  return parse_log_duration(attribute_of(attributes, name), &nanoseconds) ? nanoseconds : 0;
}

// The executable as the timeline names a command: a variable's name gets a "$".
std::string command_name(const LogAttributes& command) {
  if (has_attribute(command, "ExecutableFromEnvironment")) {
    return "$" + attribute_of(command, "ExecutableFromEnvironment");
  }
  return attribute_of(command, "executable");
}

}  // namespace

// An ErrorMessage on the command element wins over whatever element ended the command. failed
// starts true and only a "return" whose value is exactly "0" clears it. For example, return value
// "3" gives "exit status 3" and failed stays true. An empty or unknown kind falls through to the
// last text.
std::string command_end_text(const LogAttributes& command, const CommandEnd& end, bool* failed) {
  *failed = true;
  if (has_attribute(command, "ErrorMessage")) {
    std::string text = attribute_of(command, "ErrorMessage");
    if (has_attribute(command, "ErrorCode"))
      text += ", error " + attribute_of(command, "ErrorCode");
    return text;
  }
  const std::string& value = attribute_of(end.attributes, "value");
  const std::string& message = attribute_of(end.attributes, "message");
  if (end.kind == "return") {
    *failed = value != "0";
    return "exit status " + value;
  }
  if (end.kind == "signal") return "killed by signal " + value;
  if (end.kind == "StartupFailed") {
    return "could not be started, error " + attribute_of(end.attributes, "ErrorCode");
  }
  if (end.kind == "ClockError") return "the machine's clock failed (" + value + ")";
  if (end.kind == "ChildCommError") return "communication with the process failed (" + value + ")";
  if (end.kind == "ChildRequestError") return "a request to the process failed: " + message;
  if (end.kind == "TerminateFailure") return "the process could not be terminated: " + message;
  if (end.kind == "StatusCheckFailure") {
    return "the status of the process could not be checked: " + message;
  }
  return "no end recorded: the job ended before its command did";
}

// A line is capped at TAIL_LINE_LIMIT bytes across all its chunks, and a chunk without a line end
// waits in partial. Once more than TAIL_LINES lines are held, the oldest is dropped and counted:
// the 41st line drops the first and dropped becomes 1.
void ReportBuilder::Tail::add(const std::string& text, bool line_end) {
  if (partial.size() < TAIL_LINE_LIMIT) partial.append(text, 0, TAIL_LINE_LIMIT - partial.size());
  if (!line_end) return;
  lines.push_back(std::move(partial));
  partial.clear();
  if (lines.size() > TAIL_LINES) {
    lines.pop_front();
    ++dropped;
  }
}

void ReportBuilder::Tail::clear() {
  lines.clear();
  partial.clear();
  dropped = 0;
}

// The opening "[" starts the JSON array of job objects, which finish closes.
ReportBuilder::ReportBuilder(BuildReport* report, FILE* details, FILE* failed)
    : report_(report), details_(details), failed_(failed) {
  write_details("[");
}

ReportBuilder::~ReportBuilder() = default;

// details_written_ plus the size of details_buffer_ is always the file offset of the next byte,
// which begin_details and job_end rely on.
void ReportBuilder::write_details(const std::string& text) {
  details_buffer_ += text;
  if (details_buffer_.size() >= DETAILS_FLUSH) flush_details();
}

void ReportBuilder::flush_details() {
  std::fwrite(details_buffer_.data(), 1, details_buffer_.size(), details_);
  details_written_ += details_buffer_.size();
  details_buffer_.clear();
}

// The NUL between machine and path keeps pairs such as "ab"+"c" and "a"+"bc" apart. A new pair
// gets the next lane index and a lane appended at that index, so an index stays valid.
uint32_t ReportBuilder::lane_of(const std::string& machine, const std::string& path_id) {
  std::string key = machine;
  key.push_back('\0');
  key += path_id;
  auto [it, added] = lane_index_.emplace(std::move(key), report_->lanes.size());
  if (added) report_->lanes.push_back(ReportLane{machine, path_id, {}, 0, 0});
  return it->second;
}

void ReportBuilder::build(const LogAttributes& root) {
  report_->start_text = attribute_of(root, "StartTime");
  report_->host = attribute_of(root, "BuildHost");
  if (!parse_log_time(report_->start_text, &report_->start_ns)) report_->start_ns = 0;
  report_->wall_ns = duration_of(root, "RunningTime");
}

void ReportBuilder::machine(const LoggedMachine& machine) {
  ReportLane& lane = report_->lanes[lane_of(machine.name, machine.path_id)];
  std::string chain;
  for (const LoggedHop& hop : machine.hops) {
    if (!chain.empty()) chain += " \xe2\x86\x92 ";  // an arrow
    chain += attribute_of(hop.attributes, "url");
    if (!hop.has_error) continue;
    std::string problem = machine.name + ": " + attribute_of(hop.attributes, "url") + ": " +
                          attribute_of(hop.error_attributes, "type") + " error";
    if (has_attribute(hop.error_attributes, "code")) {
      problem += " " + attribute_of(hop.error_attributes, "code");
    }
    if (has_attribute(hop.error_attributes, "time")) {
      problem += " at " + attribute_of(hop.error_attributes, "time");
    }
    if (!hop.error_text.empty()) problem += ": " + hop.error_text;
    report_->machine_errors.push_back(std::move(problem));
  }
  // A path connected again later keeps the chain it was first reached through.
  if (lane.hops.empty()) lane.hops = std::move(chain);
}

// Opens a job's object in the details: its name, its attributes as the log has them, and the
// start of its parts. Answers the object's offset in the details.
uint64_t ReportBuilder::begin_details(const std::string& name, const LogAttributes& attributes) {
  // The offset is taken after the separating comma, so it points at the object's "{". With 100
  // bytes written, 20 buffered and a comma, it is 121.
  std::string text = first_job_ ? "" : ",";
  first_job_ = false;
  const uint64_t offset = details_written_ + details_buffer_.size() + text.size();
  text += "{\"name\":" + json(name) + ",\"attributes\":[";
  for (size_t i = 0; i < attributes.size(); ++i) {
    text +=
        (i == 0 ? "[" : ",[") + json(attributes[i].first) + "," + json(attributes[i].second) + "]";
  }
  text += "],\"parts\":[";
  write_details(text);
  first_part_ = true;
  return offset;
}

// job_begin must come before any command, line or item, since those work on jobs.back(). start_ns
// is relative to the build start and keeps its default when StartTime does not parse.
void ReportBuilder::job_begin(const LogAttributes& attributes) {
  ReportJob job;
  job.name = attribute_of(attributes, "name");
  job.status = attribute_of(attributes, "status");
  job.lane = lane_of(attribute_of(attributes, "machine"), attribute_of(attributes, "PathID"));
  job.start_text = attribute_of(attributes, "StartTime");
  int64_t start = 0;
  if (parse_log_time(job.start_text, &start)) job.start_ns = start - report_->start_ns;
  // A start the machine refused is written with a duration instead of a running time.
  job.running_ns = has_attribute(attributes, "RunningTime") ? duration_of(attributes, "RunningTime")
                                                            : duration_of(attributes, "duration");
  job.delay_ns = duration_of(attributes, "DelayTime");
  job.reason = attribute_of(attributes, "ErrorReason");
  // A job that did not succeed counts as NOT_RUN until command_begin finds status "failed".
  job.outcome = job.status == "succeeded" ? Outcome::SUCCEEDED : Outcome::NOT_RUN;
  job_failed_ = false;
  // Only the first FAILURES_SHOWN jobs that did not succeed are summarised. The 51st gets
  // job_failed_ false and appears only in the job table.
  if (job.status != "succeeded") {
    job_failed_ = report_->failures_summarised < FAILURES_SHOWN;
    report_->failures_summarised += job_failed_ ? 1 : 0;
  }

  job.detail_offset = begin_details(job.name, attributes);

  // index is the position the job will take at the push_back below, which lets the page link to
  // it. This section is closed in job_end.
  if (job_failed_) {
    const size_t index = report_->jobs.size();
    std::string section = "<section class=\"failure\"><h3><a href=\"#\" data-job=\"" +
                          std::to_string(index) + "\">" + html(job.name) + "</a> <span>on " +
                          html(attribute_of(attributes, "machine")) + "</span> <span class=\"" +
                          html(job.status) + "\">" + html(job.status) + "</span></h3>\n";
    for (const char* name : {"ErrorReason", "ErrorCode", "ErrorPath"}) {
      if (!has_attribute(attributes, name)) continue;
      section += "<p class=\"reason\">" + std::string(name) + ": " +
                 html(attribute_of(attributes, name)) + "</p>\n";
    }
    std::fputs(section.c_str(), failed_);
  }
  report_->jobs.push_back(std::move(job));
}

void ReportBuilder::environment(const std::string& kind, const LogAttributes& attributes) {
  write_details(std::string(first_part_ ? "" : ",") + "[\"environment\"," + json(kind) + "," +
                json(attribute_of(attributes, "name")) + "," +
                json(attribute_of(attributes, "value")) + "]");
  first_part_ = false;
}

// A job with status "failed" becomes FAILED only once it has a command. Per-command state is reset
// here, and open_stream_ -1 means the parameter list is still open.
void ReportBuilder::command_begin(const LogAttributes& command) {
  ReportJob& job = report_->jobs.back();
  if (job.status == "failed") job.outcome = Outcome::FAILED;
  command_ = command;
  parameters_.clear();
  tails_[0].clear();
  tails_[1].clear();
  open_stream_ = -1;
  first_parameter_ = true;
  std::string text = first_part_ ? "" : ",";
  first_part_ = false;
  text += "{\"executable\":" + json(command_name(command)) +
          ",\"directory\":" + json(attribute_of(command, "directory")) + ",\"parameters\":[";
  write_details(text);
}

void ReportBuilder::parameter(const std::string& text, bool from_environment) {
  parameters_.push_back(from_environment ? "$" + text : text);
  write_details(std::string(first_parameter_ ? "" : ",") + json(parameters_.back()));
  first_parameter_ = false;
}

// Consecutive lines of the same stream extend one JSON string. Only a change of stream closes it
// and starts a new key.
void ReportBuilder::open_stream(OutputStream stream) {
  const int wanted = stream == OutputStream::OUT ? 0 : 1;
  if (open_stream_ == wanted) return;
  close_stream();
  write_details(wanted == 0 ? ",\"out\":\"" : ",\"err\":\"");
  open_stream_ = wanted;
}

// Ends the parameter list, or the open output string.
void ReportBuilder::close_stream() {
  // open_stream_ is -1 while parameters are open, 0 or 1 while an out or err string is open, and 2
  // once neither is.
  if (open_stream_ == -1) {
    write_details("]");
  } else if (open_stream_ != 2) {
    write_details("\"");
  }
  open_stream_ = 2;  // neither: the parameters are closed
}

// Escaped text goes straight into the buffer rather than through write_details, so the flush check
// is repeated here. Tails are kept only for summarised jobs.
void ReportBuilder::line(OutputStream stream, const std::string& text, bool line_end) {
  open_stream(stream);
  details_buffer_.reserve(details_buffer_.size() + text.size() + 2);
  append_json_chars(&details_buffer_, text);
  if (line_end) details_buffer_ += "\\n";
  if (details_buffer_.size() >= DETAILS_FLUSH) flush_details();
  if (job_failed_) tails_[stream == OutputStream::OUT ? 0 : 1].add(text, line_end);
}

// close_stream also ends the parameter list for a command with no output. elapsed is -1 when no
// end element was recorded.
void ReportBuilder::command_end(const CommandEnd& end) {
  close_stream();
  bool failed = false;
  const std::string text = command_end_text(command_, end, &failed);
  const int64_t elapsed = end.kind.empty() ? -1 : duration_of(end.attributes, "elapsed");
  write_details(",\"end\":" + json(text) + ",\"failed\":" + (failed ? "true" : "false") +
                ",\"elapsed_ns\":" + std::to_string(elapsed) + "}");
  report_->jobs.back().commands.push_back(CommandSpan{command_name(command_), elapsed, failed});
  if (job_failed_ && failed) write_failed_command(end);
}

// A partial line left in a tail is ended with an empty chunk so that it is shown. Tail 0 is out
// and tail 1 is err, each preceded by its count of dropped lines.
void ReportBuilder::write_failed_command(const CommandEnd& end) {
  bool failed = false;
  std::string section = "<div class=\"command\"><code>" + html(command_name(command_));
  for (const std::string& parameter : parameters_) section += " " + html(parameter);
  section += "</code><p class=\"end\">" + html(command_end_text(command_, end, &failed)) + "</p>";
  for (int i = 0; i < 2; ++i) {
    Tail& tail = tails_[i];
    if (!tail.partial.empty()) tail.add("", true);
    if (tail.lines.empty()) continue;
    section += std::string("<pre class=\"") + (i == 0 ? "out" : "err") + "\">";
    if (tail.dropped > 0) {
      section += "\xe2\x80\xa6 " + std::to_string(tail.dropped) + " earlier lines\n";
    }
    for (const std::string& text : tail.lines) section += html(text) + "\n";
    section += "</pre>";
  }
  section += "</div>\n";
  std::fputs(section.c_str(), failed_);
}

// Every item goes to the details. Only summarised jobs add it to their section, and never for kind
// "output".
void ReportBuilder::job_item(const std::string& kind, const LogAttributes& attributes,
                             const std::string& text) {
  const std::string& error = attribute_of(attributes, "error");
  write_details(std::string(first_part_ ? "" : ",") + "[\"item\"," + json(kind) + "," +
                json(error) + "," + json(text) + "]");
  first_part_ = false;
  if (!job_failed_ || kind == "output") return;
  std::string line = "<p class=\"item\">" + html(kind);
  if (!error.empty()) line += " (" + html(error) + ")";
  if (!text.empty()) line += ": " + html(text);
  std::fputs((line + "</p>\n").c_str(), failed_);
}

// detail_length runs from the object's "{" to just after this "]}".
void ReportBuilder::job_end() {
  write_details("]}");
  ReportJob& job = report_->jobs.back();
  job.detail_length = details_written_ + details_buffer_.size() - job.detail_offset;
  if (job_failed_) std::fputs("</section>\n", failed_);
  job_failed_ = false;
}

// Its object has an empty parts list. never_ran keeps it out of rows and parallel counts, though
// finish still counts its outcome.
void ReportBuilder::not_run(const LogAttributes& attributes) {
  ReportJob job;
  job.name = attribute_of(attributes, "name");
  job.never_ran = true;
  job.outcome = Outcome::NOT_RUN;
  job.reason = attribute_of(attributes, "reason");
  job.waits_for = attribute_of(attributes, "WaitsFor");
  // Its details are its attributes alone, so that the page opens it like any other job.
  job.detail_offset = begin_details(job.name, attributes);
  write_details("]}");
  job.detail_length = details_written_ + details_buffer_.size() - job.detail_offset;
  report_->jobs.push_back(std::move(job));
}

// Call this once, after the last event.
void ReportBuilder::finish() {
  write_details("]");
  flush_details();
  std::vector<ReportJob>& jobs = report_->jobs;
  // Rows: each job takes the first row of its lane that is free at its start.
  std::vector<uint32_t> order(jobs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort keeps jobs that start at the same moment in log order.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return jobs[a].start_ns < jobs[b].start_ns; });
  std::vector<std::vector<int64_t>> row_ends(report_->lanes.size());
  std::vector<std::pair<int64_t, int>> changes;
  // A row is free when its last job ended at or before this start. For jobs A 0–10, B 5–8 and C
  // 10–12, A takes row 0 and B row 1, since 10 > 5. C takes row 0, since 10 is not greater than
  // 10.
  for (uint32_t index : order) {
    ReportJob& job = jobs[index];
    ++report_->counts[static_cast<int>(job.outcome)];
    if (job.never_ran) continue;
    std::vector<int64_t>& ends = row_ends[job.lane];
    const int64_t end = job.start_ns + job.running_ns;
    uint32_t row = 0;
    while (row < ends.size() && ends[row] > job.start_ns) ++row;
    // When no row is free, a new row is added, and the next line sets its end again.
    if (row == ends.size()) ends.push_back(end);
    ends[row] = end;
    job.row = row;
    ReportLane& lane = report_->lanes[job.lane];
    lane.rows = std::max<uint32_t>(lane.rows, row + 1);
    ++lane.jobs;
    report_->total_job_ns += job.running_ns;
    // Jobs with no running time add nothing to the parallel count.
    if (job.running_ns > 0) {
      changes.emplace_back(job.start_ns, 1);
      changes.emplace_back(end, -1);
    }
  }
  // Ends sort before starts at the same moment: a job that follows another is not parallel.
  std::sort(changes.begin(), changes.end());
  // After sorting, (10, -1) comes before (10, 1), so running drops before it rises and
  // peak_parallel keeps the highest count reached.
  int running = 0;
  for (const auto& change : changes) {
    running += change.second;
    report_->peak_parallel = std::max<uint32_t>(report_->peak_parallel, running);
  }
  // Machines are counted by name, so one machine reached through two paths counts once, and lanes
  // with no placed job are left out.
  std::set<std::string> machines;
  for (const ReportLane& lane : report_->lanes) {
    if (lane.jobs > 0) machines.insert(lane.machine);
  }
  report_->machines_used = static_cast<uint32_t>(machines.size());
}

}  // namespace quorl
