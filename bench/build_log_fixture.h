// The build log of the benchmarks: 10 000 jobs with 100 lines of output each, written as ten
// connections of 1 000 jobs through the real connection logs and turned into build_log.xml by
// the real generator. Used by build_log_bench (which times the generator) and report_bench
// (which reads the document).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/build_log.h"
#include "log/connection_log.h"
#include "log/connection_log_set.h"
#include "runtime/temp_file.h"

namespace quorl::bench_log {

// Ten connections of 1 000 jobs make 10 000 jobs, and each job's 100 output lines are written in
// polls of 20, so every job has five poll records.
constexpr int CONNECTIONS = 10;
constexpr int JOBS_PER_CONNECTION = 1000;
constexpr int LINES = 100;
constexpr int LINES_PER_POLL = 20;
// Base of every timestamp: job j in any connection starts at T0 + j seconds and ends at T0 + j +
// 2, so jobs with the same number share their times across connections.
constexpr uint32_t T0 = 1700000000;

struct Fixture {
  std::string directory;
  std::vector<TempFile> logs;  // copies of the registry's records, closed
  // Bytes of standard output text written across all jobs and connections; write_job adds to it.
  uint64_t output_bytes = 0;
};

// A failed step prints what failed and ends the whole process with status 1, so nothing is ever
// timed on a partial log.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "build_log_bench: %s failed\n", what);
    std::exit(1);
  }
}

inline void write_job(ConnectionLog* log, int connection, int job, Fixture* fixture) {
  // Job ids cycle through 1..254: job 0 gets 1, job 253 gets 254 and job 254 gets 1 again. Each
  // job writes its end record before the next job starts, so a reused id never has two open jobs
  // in one connection.
  const uint8_t id = static_cast<uint8_t>(job % 254 + 1);
  const uint32_t seconds = T0 + static_cast<uint32_t>(job);
  LogRecord start;
  start.kind = LOG_START_JOB;
  start.job_id = id;
  start.concurrency_factor = 25;
  // The second time field is connection × 1000, so builder3's start stamps carry 3000 there.
  start.time = {seconds, static_cast<uint32_t>(connection) * 1000u};
  start.connection_name = "builder" + std::to_string(connection);
  start.path_id = static_cast<uint32_t>(connection);
  start.job_name = "compile src/module" + std::to_string(job) + ".c";
  check(connection_log_write_record(log, start), "start");
  LogRecord execute;
  execute.kind = LOG_EXECUTE;
  execute.job_id = id;
  execute.executable = "cc";
  execute.parameters = {"-O2", "-c", "src/module" + std::to_string(job) + ".c", "-o",
                        "obj/module" + std::to_string(job) + ".o"};
  check(connection_log_write_record(log, execute), "execute");
  for (int first = 0; first < LINES; first += LINES_PER_POLL) {
    std::string data;
    for (int line = first; line < first + LINES_PER_POLL; ++line) {
      // Each line holds <, & and double quotes, which XML markup treats as special characters.
      data += "src/module" + std::to_string(job) + ".c:" + std::to_string(line) +
              ": note: expanding macro 'CHECK' with <value> & \"flags\"\n";
    }
    // The size is counted here because data is moved into the poll item below, after which its
    // size can no longer be relied on.
    fixture->output_bytes += data.size();
    LogRecord poll;
    poll.kind = LOG_POLL;
    PollItem item;
    item.item = first + LINES_PER_POLL >= LINES ? POLL_STDOUT_END : POLL_STDOUT;
    item.job_id = id;
    item.elapsed = static_cast<uint64_t>(first) * 1000000u;
    item.data = std::move(data);
    poll.items.push_back(item);
    check(connection_log_write_record(log, poll), "poll");
  }
  LogRecord finished;
  finished.kind = LOG_POLL;
  PollItem returned;
  returned.item = POLL_RETURNED;
  returned.job_id = id;
  returned.elapsed = 2000000000;
  finished.items.push_back(returned);
  check(connection_log_write_record(log, finished), "return");
  LogRecord add;
  add.kind = LOG_ADD_OUTPUT;
  add.job_id = id;
  add.outputs = {"obj/module" + std::to_string(job) + ".o"};
  check(connection_log_write_record(log, add), "add output");
  LogRecord transfer;
  transfer.kind = LOG_OUTPUT_TRANSFER;
  transfer.job_id = id;
  check(connection_log_write_record(log, transfer), "output transfer");
  LogRecord end;
  end.kind = LOG_END_JOB;
  end.job_id = id;
  end.time = {seconds + 2, 0};
  check(connection_log_write_record(log, end), "end job");
}

inline Fixture& fixture() {
  // The fixture is built once, on the first call, and shared by every later caller in the process.
  static Fixture made = [] {
    Fixture f;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/build-log-bench.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    f.directory = pattern;
    // setenv overwrites TMPDIR for the rest of the process. This happens before the registry reset
    // and before any connection log is created.
    setenv("TMPDIR", f.directory.c_str(), 1);
    temp_files_reset();
    for (int c = 0; c < CONNECTIONS; ++c) {
      ConnectionLog log;
      std::string name = "builder" + std::to_string(c);
      check(connection_log_create(&log, "bench", name.c_str()), "log create");
      check(connection_log_write_header(&log, static_cast<uint32_t>(c), "qn://" + name), "header");
      LogRecord hop;
      hop.kind = LOG_HOP;
      hop.status = HOP_DIRECT;
      hop.name = "qn://" + name;
      check(connection_log_write_first_hop(&log, hop), "hop");
      for (int j = 0; j < JOBS_PER_CONNECTION; ++j) write_job(&log, c, j, &f);
      temp_file_close(log.file);
      // The log's file is closed first. The kept copy drops the stream pointer and carries only
      // TEMP_FILE_EXISTS, ready for generate_seconds to hand to a set.
      TempFile copy = *log.file;
      copy.stream = nullptr;
      copy.flags = TEMP_FILE_EXISTS;
      f.logs.push_back(copy);
    }
    return f;
  }();
  return made;
}

inline double generate_seconds(Fixture* f) {
  // The timed span covers creating the set, adding all ten logs, writing the document and
  // destroying the set.
  const auto start = std::chrono::steady_clock::now();
  ConnectionLogSet* set = connection_log_set_create(1000);
  std::vector<TempFile> logs = f->logs;  // the set takes these; the files must survive it
  for (TempFile& log : logs) check(add_connection_log(set, &log, 0), "add log");
  int directory = open(f->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(write_build_log(set, {T0, 0}, directory, nullptr) == BuildLogResult::WRITTEN, "generate");
  close(directory);
  // Flags are cleared only on these per-call copies, after the document is written. f->logs keeps
  // TEMP_FILE_EXISTS, so every call starts from the same records.
  for (TempFile& log : logs) log.flags = 0;
  connection_log_set_destroy(set);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorl::bench_log
