// What the report shows of a build, collected from the build log's events: a small record per
// job and per machine path. Everything a job printed goes straight out as the job's details
// (a JSON object per job, written while the log is read), and each failed job's summary with
// the last lines of its failed commands goes to a second stream: neither is kept in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "report/build_log_reader.h"

namespace quorl {

/// How a job went, as the report colours it.
enum class Outcome : uint8_t {
  SUCCEEDED,
  FAILED,   // it ran commands and failed
  NOT_RUN,  // it never ran, the machine refused its start, or it failed before its first command
};

/// One command of a job, as drawn inside the job's bar.
struct CommandSpan {
  std::string name;          // the executable
  int64_t duration_ns = -1;  // the machine's measure; -1 when the command has no end
  bool failed = false;
};

/// One job.
struct ReportJob {
  std::string name;
  // A job of the build that never ran has no machine and no times: no lane, row or bar.
  bool never_ran = false;
  uint32_t lane = 0;
  uint32_t row = 0;  // within its lane: jobs that ran at once on one path get rows of their own
  Outcome outcome = Outcome::SUCCEEDED;
  std::string status;  // "succeeded", "failed" or "error", as the log says
  std::string start_text;
  int64_t start_ns = 0;  // since the build's start
  int64_t running_ns = 0;
  int64_t delay_ns = 0;
  std::string reason;     // ErrorReason, or why a job never ran
  std::string waits_for;  // the job a job that never ran waited for
  std::vector<CommandSpan> commands;
  uint64_t detail_offset = 0;  // of the job's object in the details
  uint64_t detail_length = 0;
};

/// One machine path: a lane of the timeline.
struct ReportLane {
  std::string machine;
  std::string path_id;
  std::string hops;  // the hop chain, "qn://a:5017 -> qni://b"
  uint32_t rows = 0;
  uint32_t jobs = 0;
};

/// The whole build.
struct BuildReport {
  std::string start_text;
  std::string host;
  int64_t start_ns = 0;  // since the epoch
  int64_t wall_ns = 0;
  std::vector<ReportLane> lanes;
  std::vector<ReportJob> jobs;
  std::vector<std::string> machine_errors;  // one line per failed hop
  std::string cut_short;                    // why the log breaks off, "" when it is whole
  uint32_t failures_summarised = 0;         // failed jobs with a summary of their own
  // Figures of `summarise`.
  uint32_t counts[3] = {0, 0, 0};  // by Outcome
  int64_t total_job_ns = 0;
  uint32_t peak_parallel = 0;
  uint32_t machines_used = 0;
};

/// Turns the events of `read_build_log` into a BuildReport, writing the details to `details`
/// and the failed jobs' summaries (HTML) to `failed`. Write failures are found with `ferror`
/// on the two streams by the caller.
class ReportBuilder : public BuildLogVisitor {
 public:
  ReportBuilder(BuildReport* report, FILE* details, FILE* failed);
  ~ReportBuilder() override;

  void build(const LogAttributes& root) override;
  void machine(const LoggedMachine& machine) override;
  void job_begin(const LogAttributes& job) override;
  void environment(const std::string& kind, const LogAttributes& attributes) override;
  void command_begin(const LogAttributes& command) override;
  void parameter(const std::string& text, bool from_environment) override;
  void line(OutputStream stream, const std::string& text, bool line_end) override;
  void command_end(const CommandEnd& end) override;
  void job_item(const std::string& kind, const LogAttributes& attributes,
                const std::string& text) override;
  void job_end() override;
  void not_run(const LogAttributes& job) override;

  /// Ends the details, places jobs in rows and counts the summary's figures.
  void finish();

 private:
  // The last lines of one output stream of the current command, for the failed-job summary.
  struct Tail {
    std::deque<std::string> lines;
    std::string partial;  // a line the log cut into chunks, until its end comes
    uint64_t dropped = 0;
    void add(const std::string& text, bool line_end);
    void clear();
  };

  uint32_t lane_of(const std::string& machine, const std::string& path_id);
  uint64_t begin_details(const std::string& name, const LogAttributes& attributes);
  void write_details(const std::string& text);
  void flush_details();
  void open_stream(OutputStream stream);
  void close_stream();
  void write_failed_command(const CommandEnd& end);

  BuildReport* report_;
  FILE* details_;
  FILE* failed_;
  std::string details_buffer_;
  uint64_t details_written_ = 0;
  std::map<std::string, uint32_t> lane_index_;
  bool first_job_ = true;
  bool job_failed_ = false;  // the current job did not succeed and gets a summary
  bool first_part_ = true;
  int open_stream_ = -1;  // the output stream whose JSON string is open, or -1
  bool first_parameter_ = true;
  LogAttributes command_;
  std::vector<std::string> parameters_;
  Tail tails_[2];
};

/// The text of how a command ended: "exit status 3", "killed by signal 9", ... and whether that
/// is a failure.
std::string command_end_text(const LogAttributes& command, const CommandEnd& end, bool* failed);

}  // namespace quorl
