// The connection-log records that connections write when they are prepared, fail, tunnel and
// start jobs, read back with the log reader after real runs: no log may be corrupt, whatever
// went wrong and when.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/connection_log_reader.h"
#include "support/background.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

struct KeptLog {
  ConnectionLogHeader header;
  std::vector<LogRecord> records;
};

// Every connection log the run left (kept by the preload), each read to its end.
std::vector<KeptLog> kept_logs(const std::string& dir) {
  std::vector<KeptLog> logs;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return logs;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".kept") != 0) continue;
    FILE* file = std::fopen((dir + "/" + name).c_str(), "rb");
    ConnectionLogReader reader;
    connection_log_reader_init(&reader, file, TextEncoding::UTF8);
    KeptLog log;
    if (connection_log_read_header(&reader, &log.header) == LogReadResult::RECORD) {
      for (;;) {
        LogRecord record;
        const LogReadResult result = connection_log_read_record(&reader, &record);
        if (result == LogReadResult::END) break;
        EXPECT_EQ(result, LogReadResult::RECORD)
            << "corrupt log after " << log.records.size() << " records";
        if (result != LogReadResult::RECORD) break;
        log.records.push_back(record);
      }
      logs.push_back(log);
    }
    std::fclose(file);
  }
  closedir(listing);
  return logs;
}

// Record kinds in order; hops as "hop T" (T the hop type), markers as "marker C".
std::string describe(const KeptLog& log) {
  std::string out;
  for (const LogRecord& record : log.records) {
    if (!out.empty()) out += ", ";
    if (record.kind == LOG_HOP) {
      out += "hop " + std::to_string(record.status);
    } else if (record.kind == LOG_MARKER) {
      out += "marker " + std::to_string(record.marker_code);
    } else {
      out += "kind " + std::to_string(record.kind) + " status " + std::to_string(record.status);
    }
  }
  return out;
}

RunResult run_quorl(const TempDir& dir, const std::string& script) {
  write_file(dir / "build.txt", script);
  write_file(dir / "logs/.keep", "");
  RunOptions options;
  options.cwd = dir.path();
  // A sanitized quorl accepts the preload only when told not to insist on coming first.
  options.set_env = {{"LD_PRELOAD", QUORL_KEEP_LOGS},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                     {"TMPDIR", dir / "logs"},
                     {"QUORL_TEST_REQUEST_TIMEOUT_MS", "2000"}};
  return run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
}

std::string one_job(const std::vector<std::string>& hops) {
  std::string script = "machine m\n    path\n";
  for (const std::string& hop : hops) script += "        " + hop + "\n";
  return script + "\njob main\n    machine\n        m\n";
}

struct Case {
  const char* name;
  std::string scenario;  // the fake machine's ("" for no machine at all)
  std::vector<std::string> hops;  // "@" is the fake machine's URL
  std::string records;
};

TEST(ClientLogRecords, EveryConnectionLeavesAReadableLog) {
  const std::string refuse = R"({"answers": {"0": [{"hex": "01000000"}]}})";
  const std::vector<Case> cases = {
      {"a job refused at its start", refuse, {"@"}, "hop 0, kind 19 status 0, kind 0 status 1"},
      {"a name that does not resolve", "", {"qn://no-such-host.invalid"}, "hop 4"},
      {"an agent without a server", "", {"qni://agent"}, "hop 4"},
      {"a machine that refuses the greeting", R"({"greeting": ["reject:no"]})", {"@"},
       "hop 0, marker 254"},
      {"a machine that hangs up", R"({"close_at_once": true})", {"@"}, "hop 0, marker 255"},
      {"an answer that never comes", R"({"answers": {"0": [{"hex": "00", "length_delta": 8}]}})",
       {"@"}, "hop 0, kind 19 status 0, marker 255"},
      {"a tunnel refused", R"({"answers": {"22": [{"hex": "01000000"}]}})", {"@", "qni://agent"},
       "hop 0, hop 1"},
      {"a tunnel that fails with a text",
       R"({"answers": {"22": [{"hex": "04000000020000006e6f6e65"}]}})", {"@", "qni://agent"},
       "hop 0, hop 4"},
      {"a tunnel opened", refuse.substr(0, refuse.size() - 2) + R"(, "22": [{"hex": "0000000000000000"}]}})",
       {"@", "qni://agent"}, "hop 0, hop 0, kind 19 status 0, kind 0 status 1"},
      {"a job ended by its machine's failure",
       R"({"answers": {"5": [{"close": true}], "7": [{"hex": "01000000"}], "12": [{"hex": "01000000"}]}})",
       {"@"}, ""},
  };
  TempDir peer_dir;
  FakePeer peer(peer_dir.path(), "{}");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::vector<std::string> hops = row.hops;
    if (!row.scenario.empty()) peer.reset(row.scenario);
    for (std::string& hop : hops) {
      if (hop == "@") hop = "qn://127.0.0.1:" + std::to_string(peer.port());
    }
    RunResult result = run_quorl(dir, one_job(hops));
    std::vector<KeptLog> logs = kept_logs(dir / "logs");
    ASSERT_EQ(logs.size(), 1u) << result.out;
    EXPECT_EQ(logs[0].header.connection_name, "m");
    EXPECT_EQ(logs[0].header.path_id, 0u);
    if (!row.records.empty()) {
      EXPECT_EQ(describe(logs[0]), row.records) << result.out;
    } else {
      // The job's start and its end, closed by the connection failure.
      const std::string got = describe(logs[0]);
      EXPECT_EQ(got.find("hop 0, kind 19 status 0, kind 0 status 0, "), 0u) << got;
      EXPECT_NE(got.find("marker 255, kind 5 status 0"), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace quorl::test

namespace quorl::test {
namespace {

TEST(ClientLogRecords, AConnectionStillBeingPreparedWhenTheBuildStopsLeavesAReadableLog) {
  TempDir dir;
  // An "ssh" that takes its time and then fails, so that its path is still being prepared when
  // the build gives up on the other machine.
  write_file(dir / "bin/ssh", "#!/bin/sh\nsleep 2\nexit 255\n");
  chmod((dir / "bin/ssh").c_str(), 0755);
  FakePeer peer(dir.path(), R"({"answers": {"0": [{"hex": "00000000", "keepalive_alone": true,
      "delay": 1.2}]}})");
  const std::string script =
      "machine slow\n    path list\n        qns://slowhost\n\n"
      "machine quick\n    path list\n        qn://127.0.0.1:" + std::to_string(peer.port()) +
      "\n\njob main\n    machine\n        quick\n        slow\n";
  write_file(dir / "build.txt", script);
  write_file(dir / "logs/.keep", "");
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = {{"LD_PRELOAD", QUORL_KEEP_LOGS},
                     {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                     {"TMPDIR", dir / "logs"},
                     {"PATH", dir / "bin:" + std::string(std::getenv("PATH"))},
                     {"QUORL_TEST_IDLE_LIMIT_S", "0"}};
  RunResult result = run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
  EXPECT_EQ(result.exit_status, 1) << result.out;
  std::vector<std::string> described;
  for (const KeptLog& log : kept_logs(dir / "logs")) {
    described.push_back(log.header.connection_name + ": " + describe(log));
  }
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, (std::vector<std::string>{"quick: hop 0, kind 19 status 0, marker 255",
                                                 "slow: hop 4"}));
}

}  // namespace
}  // namespace quorl::test
