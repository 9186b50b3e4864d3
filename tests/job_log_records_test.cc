// The connection-log records that a job's phases write, read back with the log reader after a
// real run against quorld: every record must parse, and the execute, poll, transfer and step
// records must say what happened, in both encodings.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "log/connection_log_reader.h"
#include "support/background.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// One quorld on a free loopback port, stopped with the object; its work areas are made in
// `dir`, which the test removes, since the stop leaves it no time to clean up.
class Quorld : public test::LoopbackQuorld {
 public:
  // Passing "--wide" only when `wide` is set selects quorld's wide mode, and TMPDIR is pointed at
  // `dir` so its work areas land under the test's temporary directory.
  Quorld(bool wide, const std::string& dir)
      : LoopbackQuorld(QUORLD_BINARY, "",
                       wide ? std::vector<std::string>{"--wide"} : std::vector<std::string>{},
                       {{"TMPDIR", dir}}) {}
};

// Every record of the connection logs kept in `dir`; fails the test on a corrupt log.
std::vector<LogRecord> kept_records(const std::string& dir, bool wide) {
  // Records of every matching file are appended in readdir order, which is unspecified, and a
  // directory that cannot be opened gives an empty list rather than a failure.
  std::vector<LogRecord> records;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return records;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Only names ending in ".kept" are read. The length check comes first because compare would
    // throw for a name shorter than five bytes, such as "." or "..".
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".kept") != 0) continue;
    FILE* file = std::fopen((dir + "/" + name).c_str(), "rb");
    ConnectionLogReader reader;
    // Text fields are decoded with the encoding that matches the quorld started for this run, so
    // names in a wide run come back as wide text.
    connection_log_reader_init(&reader, file, text_encoding(wide));
    ConnectionLogHeader header;
    if (connection_log_read_header(&reader, &header) != LogReadResult::RECORD) {
      std::fclose(file);
      continue;  // not a connection log
    }
    for (;;) {
      LogRecord record;
      const LogReadResult result = connection_log_read_record(&reader, &record);
      // END is the only clean stop. Any other result fails the test once, naming the count read so
      // far, and leaves the rest of this file unread while keeping the records before it.
      if (result == LogReadResult::END) break;
      EXPECT_EQ(result, LogReadResult::RECORD)
          << "corrupt log after " << records.size() << " records";
      if (result != LogReadResult::RECORD) break;
      records.push_back(record);
    }
    std::fclose(file);
  }
  closedir(listing);
  return records;
}

// Puts a zero byte after each byte. For ASCII text this is its UTF-16LE form: "HOME" becomes the
// eight bytes H,0,O,0,M,0,E,0. The wide tests compare names against this.
std::string wide_text(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// What one quorl run left behind: its exit status and output, and the connection-log records read
// after it ended.
struct RunLogs {
  test::RunResult result;
  std::vector<LogRecord> records;
};

RunLogs run_job(const test::TempDir& dir, bool wide, const std::string& commands) {
  // The quorld is started first because its port goes into the build file. It lives until run_job
  // returns, after the records have been read.
  Quorld machine(wide, dir.path());
  test::write_file(dir / "in.txt", "input\n");
  // The build file points machine m at the loopback quorld and gives job main one input and one
  // output. `commands` is appended under the job and must keep its indentation.
  test::write_file(
      dir / "build.txt",
      "machine m\n    path list\n        qn://127.0.0.1:" + std::to_string(machine.port()) +
          "\njob main\n    machine\n        m\n    inputs\n        in.txt\n"
          "    outputs\n        out.txt\n" +
          commands);
  const std::string logs = dir.path() + "/logs";
  test::RunOptions options;
  options.cwd = dir.path();
  // Preloading QUORL_KEEP_LOGS with TMPDIR set to logs is what leaves the .kept files for
  // kept_records. verify_asan_link_order=0 stops sanitizer builds from rejecting a library
  // preloaded ahead of the ASan runtime.
  options.set_env = {{"LD_PRELOAD", QUORL_KEEP_LOGS}, {"TMPDIR", logs},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
  // The logs directory must exist before quorl starts, since TMPDIR names it.
  std::system(("mkdir -p " + logs).c_str());
  RunLogs out;
  out.result = test::run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
  out.records = kept_records(logs, wide);
  return out;
}

// Gives the kind sequence with each run of consecutive polls folded into one, because the number
// of polls depends on timing. For example, HOP, POLL, POLL, POLL, END gives HOP, POLL, END.
std::vector<uint8_t> kinds(const std::vector<LogRecord>& records) {
  std::vector<uint8_t> out;
  for (const LogRecord& r : records) {
    if (r.kind == LOG_POLL && !out.empty() && out.back() == LOG_POLL) continue;
    out.push_back(r.kind);
  }
  return out;
}

TEST(JobLogRecords, NarrowRun) {
  test::TempDir dir;
  const RunLogs run = run_job(dir, false,
                              "    command break on error\n        sh\n            -c\n"
                              "            echo hi; cp in.txt out.txt\n");
  ASSERT_NE(run.result.out.find("The job main succeeded\n"), std::string::npos) << run.result.out;
  // Hop, version, start, input, step start, execute, polls, add output, output transfer, end.
  EXPECT_EQ(kinds(run.records),
            (std::vector<uint8_t>{LOG_HOP, LOG_VERSION, LOG_START_JOB, LOG_INPUT_TRANSFER,
                                  LOG_STEP_START, LOG_EXECUTE, LOG_POLL, LOG_ADD_OUTPUT,
                                  LOG_OUTPUT_TRANSFER, LOG_END_JOB}));
  // Poll items seen across all polls are kept as a set, so the checks below test presence, not how
  // often an item came.
  std::set<uint8_t> items;
  std::string output;
  for (const LogRecord& r : run.records) {
    switch (r.kind) {
      case LOG_EXECUTE:
        EXPECT_EQ(r.argument_mode, 0);
        EXPECT_EQ(r.directory, "");
        EXPECT_EQ(r.executable, "sh");
        EXPECT_EQ(r.parameters, (std::vector<std::string>{"-c", "echo hi; cp in.txt out.txt"}));
        EXPECT_EQ(r.status, 0u);
        break;
      case LOG_POLL:
        for (const PollItem& item : r.items) {
          items.insert(item.item);
          // Items numbered up to POLL_STDOUT_END are taken as standard output. Their data, joined
          // over every poll, must be exactly the echoed "hi\n", since cp prints nothing.
          if (item.item <= POLL_STDOUT_END) output += item.data;
        }
        break;
      case LOG_ADD_OUTPUT:
        EXPECT_EQ(r.outputs, std::vector<std::string>{"out.txt"});
        EXPECT_FALSE(r.keep);
        EXPECT_EQ(r.status, 0u);
        break;
      case LOG_INPUT_TRANSFER:
      case LOG_STEP_START:
        EXPECT_EQ(r.status, 0u);
        break;
      case LOG_OUTPUT_TRANSFER:
        // The output transfer is expected to report 1, unlike the other phases, which report 0.
        EXPECT_EQ(r.status, 1u);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(output, "hi\n");
  // Both stream ends and the return must each appear in some poll.
  for (uint8_t item : {POLL_STDOUT_END, POLL_STDERR_END, POLL_RETURNED})
    EXPECT_EQ(items.count(item), 1u);
}

TEST(JobLogRecords, WideRunWithARefusedExecutionAndAnEnvironmentArgument) {
  test::TempDir dir;
  // in.txt is named as a failed output so that the add-output record carries keep. The first
  // command is a single environment argument, and the second is a program that does not exist.
  const RunLogs run = run_job(dir, true,
                              "    failed outputs\n        in.txt\n"
                              "    command ignore error\n        <<environment>HOME>\n"
                              "    command break on error\n        no-such-program-here\n");
  ASSERT_NE(run.result.out.find("The job main failed\n"), std::string::npos) << run.result.out;
  std::vector<const LogRecord*> executes;
  for (const LogRecord& r : run.records) {
    if (r.kind == LOG_EXECUTE) executes.push_back(&r);
    if (r.kind == LOG_ADD_OUTPUT) {
      EXPECT_EQ(r.outputs, std::vector<std::string>{wide_text("in.txt")});
      EXPECT_TRUE(r.keep);  // the failed outputs
    }
  }
  // The job breaks on the second command's error, so exactly two executions are logged.
  ASSERT_EQ(executes.size(), 2u);
  EXPECT_EQ(executes[0]->argument_mode, 1);
  EXPECT_EQ(executes[0]->argument_flags, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(executes[0]->executable, wide_text("HOME"));
  EXPECT_EQ(executes[1]->argument_mode, 0);
  EXPECT_EQ(executes[1]->executable, wide_text("no-such-program-here"));
  EXPECT_EQ(executes[1]->status, 6u);
  // Error code 2 is ENOENT; the next test matches its message text.
  EXPECT_EQ(executes[1]->error_code, 2u);
}

TEST(JobLogRecords, RefusedExecutionsCarryTheirStatus) {
  test::TempDir dir;
  // Each line under a command is run as its own execution. The unset variable and the missing
  // program both fail under ignore error, so the job goes on to cp and succeeds.
  const RunLogs run = run_job(dir, false,
                              "    command ignore error\n        <<environment>QUORL_TEST_UNSET>\n"
                              "        no-such-program-here\n"
                              "    command break on error\n        cp\n            in.txt\n"
                              "            out.txt\n");
  ASSERT_NE(run.result.out.find("The job main succeeded\n"), std::string::npos) << run.result.out;
  std::vector<const LogRecord*> executes;
  for (const LogRecord& r : run.records) {
    if (r.kind == LOG_EXECUTE) executes.push_back(&r);
  }
  ASSERT_EQ(executes.size(), 3u);
  EXPECT_EQ(executes[0]->status, 7u);  // the variable is not set on the machine
  EXPECT_EQ(executes[1]->status, 6u);  // the program cannot be started
  EXPECT_EQ(executes[1]->error_code, 2u);
  EXPECT_NE(executes[1]->error_text.find("No such file or directory"), std::string::npos)
      << executes[1]->error_text;
  EXPECT_EQ(executes[2]->status, 0u);
}

}  // namespace
}  // namespace quorl
