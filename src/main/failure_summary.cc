#include "main/failure_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "display/machine_text.h"
#include "log/xml_reader.h"

namespace quorl {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Every text of the log may have come from a machine: it reaches the terminal in the form that
// cannot move the cursor, retitle the window or fill the screen.
std::string printable(const std::string& text) { return printable_machine_text(text); }

// A word as a shell would need it to read it back.
std::string shell_word(const std::string& word) {
  if (!word.empty() &&
      word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                             "_./=:,+-@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

// Seconds of a build-log time ("2024-03-05T14:07:09.25+01:00"), for ordering only: every time
// of one log has the same offset, which is left out.
double log_seconds(const std::string* text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  if (text == nullptr ||
      std::sscanf(text->c_str(), "%d-%d-%dT%d:%d:%lf", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return 0;
  }
  // Days from the civil date (proleptic Gregorian calendar).
  year -= month <= 2;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int year_of_era = year - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const double days = era * 146097.0 + day_of_era;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

double number(const std::string* text) { return text != nullptr ? std::atof(text->c_str()) : 0; }

struct Command {
  std::string line;
  std::string ended;  // how it ended, when it failed; empty while it succeeded or ran on
  bool has_end = false;
  std::deque<std::string> err;
  std::deque<std::string> out;
};

struct FailedJob {
  std::string name;
  std::string machine;  // "m1 (qn://...)"
  std::string reason;
  std::unique_ptr<Command> command;  // the command that failed or was cut short
  double ended = 0;
  bool stopped = false;  // cut short by the abort
};

struct NotRun {
  std::string name;
  std::string waits_for;
  std::string reason;
};

// Reads the document once, keeping the failed jobs and only the command lines they need.
class SummaryReader {
 public:
  SummaryReader(FILE* file, BuildStop stop)
      : reader_(file), stop_(stop), aborted_(stop == BuildStop::ABORT || stop == BuildStop::INTERRUPT) {}

  bool read();
  std::string text(const std::string& build_log_path);

 private:
  void start();
  void end();
  void keep_line(std::deque<std::string>* lines);
  void finish_job();

  XmlReader reader_;
  BuildStop stop_;
  bool aborted_;  // by the user: the jobs cut short did not fail
  std::vector<std::string> stack_;
  // machine "name#PathID" -> its first hop's URL and the error that ended it
  std::map<std::string, std::pair<std::string, std::string>> machines_;
  std::string machine_key_;
  std::string job_key_;  // the machine key of the failed job being read
  std::string text_;  // of the error, output line or output element being read
  bool line_ended_ = false;  // the output line being read has a line end
  bool in_job_ = false;
  bool job_failed_ = false;
  FailedJob job_;
  std::vector<std::string> job_errors_;
  std::unique_ptr<Command> command_;
  std::unique_ptr<Command> failed_command_;
  std::vector<FailedJob> failed_;
  std::vector<NotRun> not_run_;
};

void SummaryReader::keep_line(std::deque<std::string>* lines) {
  lines->push_back(printable(text_));
  if (lines->size() > SUMMARY_OUTPUT_LINES) lines->pop_front();
}

void SummaryReader::start() {
  const std::string& name = reader_.name();
  const std::string parent = stack_.empty() ? "" : stack_.back();
  stack_.push_back(name);
  const bool inline_element =
      name == "CodePoint" || name == "InvalidByte" || name == "elapsed" || name == "throttle";
  if (!inline_element) text_.clear();
  if (name == "machine") {
    const std::string* machine = reader_.attribute("name");
    const std::string* path = reader_.attribute("PathID");
    machine_key_ = (machine ? *machine : "") + "#" + (path ? *path : "");
  } else if (name == "hop" && parent == "machine") {
    auto& [url, error] = machines_[machine_key_];
    const std::string* hop = reader_.attribute("url");
    if (url.empty() && hop != nullptr) url = *hop;
  } else if (name == "job") {
    const std::string* status = reader_.attribute("status");
    in_job_ = true;
    job_failed_ = status == nullptr || *status != "succeeded";
    if (!job_failed_) return;
    job_ = FailedJob{};
    job_errors_.clear();
    command_.reset();
    failed_command_.reset();
    const std::string* job_name = reader_.attribute("name");
    const std::string* machine = reader_.attribute("machine");
    const std::string* path = reader_.attribute("PathID");
    job_.name = printable(job_name ? *job_name : "");
    const std::string key = (machine ? *machine : "") + "#" + (path ? *path : "");
    job_key_ = key;
    job_.machine = printable(machine ? *machine : "");
    if (machines_.count(key) && !machines_[key].first.empty()) {
      job_.machine += " (" + printable(machines_[key].first) + ")";
    }
    const std::string* running = reader_.attribute("RunningTime");
    if (running == nullptr) running = reader_.attribute("duration");
    job_.ended = log_seconds(reader_.attribute("StartTime")) + number(running);
    if (const std::string* reason = reader_.attribute("ErrorReason")) {
      std::string text = printable(*reason);
      if (const std::string* where = reader_.attribute("ErrorPath")) {
        text += ": " + printable(*where);
      }
      job_errors_.push_back(text);
    }
  } else if (name == "NotRun") {
    const std::string* job_name = reader_.attribute("name");
    const std::string* waits_for = reader_.attribute("WaitsFor");
    const std::string* reason = reader_.attribute("reason");
    // A job waiting for a named job says so by naming it.
    not_run_.push_back({printable(job_name ? *job_name : ""),
                        waits_for ? printable(*waits_for) : std::string(),
                        reason && !waits_for ? printable(*reason) : std::string()});
  } else if (!in_job_ || !job_failed_) {
    return;
  } else if (name == "command") {
    command_ = std::make_unique<Command>();
    const std::string* executable = reader_.attribute("executable");
    if (executable == nullptr) {
      executable = reader_.attribute("ExecutableFromEnvironment");
      if (executable != nullptr) command_->line = "$" + printable(*executable);
    } else {
      command_->line = printable(shell_word(*executable));
    }
    if (const std::string* message = reader_.attribute("ErrorMessage")) {
      command_->has_end = true;
      command_->ended = "the command could not be run: " + printable(*message);
    }
  } else if (command_ == nullptr) {
    return;
  } else if (name == "parameter") {
    const std::string* value = reader_.attribute("value");
    const std::string* variable = reader_.attribute("environment");
    command_->line += " " + (value ? printable(shell_word(*value))
                                   : "$" + printable(variable ? *variable : ""));
  } else if (name == "return" || name == "signal") {
    command_->has_end = true;
    const std::string* value = reader_.attribute("value");
    if (name == "return" && value != nullptr && *value == "0") return;
    command_->ended = name == "return" ? "the command exited with status " + printable(*value)
                                       : "the command was ended by signal " +
                                             printable(value ? *value : "?");
  } else if (name == "StartupFailed") {
    command_->has_end = true;
    const std::string* code = reader_.attribute("ErrorCode");
    command_->ended = "the command could not start, error " + printable(code ? *code : "?");
  } else if (name == "ClockError" || name == "ChildCommError" || name == "ChildRequestError" ||
             name == "TerminateFailure" || name == "StatusCheckFailure") {
    command_->has_end = true;
    command_->ended = "the machine lost track of the command (" + name + ")";
  } else if (name == "out" || name == "err") {
    line_ended_ = reader_.attribute("EOL") != nullptr;
  } else if (name == "CodePoint" || name == "InvalidByte") {
    text_ += '?';
  }
}

void SummaryReader::end() {
  const std::string name = stack_.empty() ? "" : stack_.back();
  if (!stack_.empty()) stack_.pop_back();
  const std::string parent = stack_.empty() ? "" : stack_.back();
  if (name == "CodePoint" || name == "InvalidByte" || name == "elapsed" || name == "throttle") {
    return;  // inline: the line they sit in goes on
  }
  if (name == "error" && parent == "hop") {
    auto& [url, error] = machines_[machine_key_];
    if (error.empty()) error = printable(text_);
  } else if (name == "job") {
    if (in_job_ && job_failed_) finish_job();
    in_job_ = false;
  } else if (in_job_ && job_failed_) {
    if (name == "command" && command_ != nullptr) {
      // The first command that failed is the one to show; else the last one, which may have
      // been cut short.
      if (failed_command_ == nullptr || failed_command_->ended.empty()) {
        failed_command_ = std::move(command_);
      }
      command_.reset();
    } else if ((name == "err" || name == "out") && command_ != nullptr) {
      // An element that only marks the end of the stream holds no line.
      if (!text_.empty() || line_ended_) keep_line(name == "err" ? &command_->err : &command_->out);
    } else if (name == "OutputError" || name == "OutputResetError" ||
               name == "OutputDownloadError") {
      // An empty element still has its own attributes at its end.
      const std::string* error = reader_.attribute("error");
      std::string text = error != nullptr ? printable(*error) : "output error";
      if (!text_.empty()) text += ": " + printable(text_);
      job_errors_.push_back(text);
    } else if (name == "ClientInputError" || name == "ClientInputErrorMessage" ||
               name == "ClientOutputError") {
      job_errors_.push_back(printable(text_));
    }
  }
  text_.clear();
}

void SummaryReader::finish_job() {
  std::unique_ptr<Command> command = std::move(failed_command_);
  const bool command_failed = command != nullptr && !command->ended.empty();
  std::vector<std::string> reasons;
  if (command_failed) reasons.push_back(command->ended);
  for (const std::string& error : job_errors_) reasons.push_back(error);
  if (!command_failed && command != nullptr && !command->has_end) {
    if (aborted_ && job_errors_.empty()) {
      job_.stopped = true;
    } else {
      std::string lost = stop_ == BuildStop::IDLE_LIMIT
                             ? "stopped by the automated idle limit"
                             : "the connection to the machine was lost";
      const auto machine = machines_.find(job_key_);
      if (stop_ != BuildStop::IDLE_LIMIT && machine != machines_.end() &&
          !machine->second.second.empty()) {
        lost += ": " + machine->second.second;
      }
      reasons.push_back(lost);
    }
  }
  if (reasons.empty()) {
    if (aborted_) {
      job_.stopped = true;
    } else {
      reasons.push_back("the job failed");
    }
  }
  for (size_t i = 0; i < reasons.size(); ++i) {
    job_.reason += (i == 0 ? "" : "; ") + reasons[i];
  }
  // A command that ran to a good end is not why the job failed: it is left out.
  if (command_failed || (command != nullptr && !command->has_end)) job_.command = std::move(command);
  failed_.push_back(std::move(job_));
  job_ = FailedJob{};
}

bool SummaryReader::read() {
  for (;;) {
    switch (reader_.next()) {
      case XmlEvent::START: start(); break;
      case XmlEvent::END: end(); break;
      case XmlEvent::TEXT: text_ += reader_.text(); break;
      case XmlEvent::DONE: return stack_.empty();
      case XmlEvent::MALFORMED: return false;
    }
  }
}

std::string SummaryReader::text(const std::string& build_log_path) {
  std::stable_sort(failed_.begin(), failed_.end(),
                   [](const FailedJob& a, const FailedJob& b) { return a.ended < b.ended; });
  std::string out;
  std::vector<std::string> stopped;
  for (const FailedJob& job : failed_) {
    if (job.stopped) {
      stopped.push_back(job.name);
      continue;
    }
    out += "FAILED: " + job.name + " on " + job.machine + ": " + job.reason + "\n";
    if (job.command == nullptr) continue;
    if (!job.command->line.empty()) out += job.command->line + "\n";
    const std::deque<std::string>& lines =
        job.command->err.empty() ? job.command->out : job.command->err;
    for (const std::string& line : lines) out += line + "\n";
  }
  auto list = [&out](const char* title, const std::vector<std::string>& names) {
    if (names.empty()) return;
    out += title;
    out += "\n";
    for (size_t i = 0; i < names.size() && i < SUMMARY_NOT_RUN_NAMES; ++i) {
      out += "  " + names[i] + "\n";
    }
    if (names.size() > SUMMARY_NOT_RUN_NAMES) {
      out += "  and " + std::to_string(names.size() - SUMMARY_NOT_RUN_NAMES) + " more\n";
    }
  };
  list(stop_ == BuildStop::INTERRUPT ? "Stopped by the interrupt:" : "Stopped by the abort:",
       stopped);
  // After a stop the client itself shut the connections down: they did not fail.
  if (stop_ == BuildStop::NONE) {
    // A machine that could not be reached or that failed: often the reason for all the rest.
    std::vector<std::string> machines;
    for (const auto& [key, hop] : machines_) {
      if (hop.second.empty()) continue;
      machines.push_back(printable(key.substr(0, key.rfind('#'))) + " (" + printable(hop.first) +
                         "): " + hop.second);
    }
    list("Machines that failed:", machines);
  }
  std::vector<std::string> waiting;
  for (const NotRun& job : not_run_) {
    waiting.push_back(job.name + (job.waits_for.empty() ? "" : " (waits for " + job.waits_for + ")") +
                      (job.reason.empty() ? "" : " (" + job.reason + ")"));
  }
  list("Not run:", waiting);
  out += "Build log: " + build_log_path + "\n";
  out += "For a picture of the build: quorl-report -o report.html " + build_log_path + "\n";
  return out;
}

}  // namespace

std::string failure_summary(const std::string& build_log_path, BuildStop stop) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(build_log_path.c_str(), "rbe"));
  if (file == nullptr) return {};
  SummaryReader reader(file.get(), stop);
  if (!reader.read()) return {};
  return reader.text(build_log_path);
}

}  // namespace quorl
