// Connection logs written record by record through the real writer, turned into build logs
// that every test checks with xmllint and Python's XML parser.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log/build_log.h"
#include "log/connection_log.h"
#include "log/connection_log_set.h"
#include "support/captured_messages.h"
#include "support/process.h"
#include "support/scoped_temp_files.h"
#include "support/temp_dir.h"

namespace quorl::test {

constexpr uint32_t T0 = 1700000000;  // 2023-11-14T22:13:20 UTC

/// One connection's log, written through ConnectionLog.
class TestLog {
 public:
  TestLog(const std::string& name, uint32_t path_id, bool wide = false,
          const std::string& url = "qn://builder") {
    EXPECT_TRUE(connection_log_create(&log_, "test connection", name.c_str()));
    log_.wide = wide;
    EXPECT_TRUE(connection_log_write_header(&log_, path_id, url));
  }
  /// Completes the first hop as a direct connection to 127.0.0.1:5017.
  TestLog& direct() {
    LogRecord hop;
    hop.kind = LOG_HOP;
    hop.status = HOP_DIRECT;
    hop.name = url_;
    hop.address = ipv4_loopback();
    EXPECT_TRUE(connection_log_write_first_hop(&log_, hop));
    return *this;
  }
  TestLog& record(const LogRecord& r) {
    EXPECT_TRUE(connection_log_write_record(&log_, r));
    return *this;
  }
  TestLog& raw(const std::string& bytes) {
    EXPECT_TRUE(connection_log_append(
        &log_, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    return *this;
  }
  TestLog& marker(uint8_t code, LogTime time, uint32_t error_code, const std::string& text) {
    EXPECT_TRUE(connection_log_write_connection_marker(&log_, code, time, error_code, text));
    return *this;
  }
  bool wide() const { return log_.wide; }
  TempFile* file() { return log_.file; }

  static std::string ipv4_loopback() {
    std::string address(16, '\0');
    address[0] = 2;  // AF_INET, native order
    address[2] = 0x13;
    address[3] = static_cast<char>(0x99);  // port 5017
    address[4] = 127;
    address[7] = 1;
    return address;
  }

 private:
  ConnectionLog log_;
  std::string url_ = "qn://builder";
};

inline LogRecord start(uint8_t id, const std::string& name, LogTime time, uint32_t status = 0,
                       uint8_t factor = 25) {
  LogRecord r;
  r.kind = LOG_START_JOB;
  r.job_id = id;
  r.concurrency_factor = factor;
  r.status = status;
  r.time = time;
  r.connection_name = "builder";
  r.path_id = 3;
  r.job_name = name;
  return r;
}

inline LogRecord job_record(uint8_t kind, uint8_t id, uint32_t status = 0) {
  LogRecord r;
  r.kind = kind;
  r.job_id = id;
  r.status = status;
  return r;
}

inline LogRecord end_job(uint8_t id, LogTime time, uint32_t flags = 0, uint32_t status = 0) {
  LogRecord r = job_record(LOG_END_JOB, id, status);
  r.time = time;
  r.job_flags = flags;
  return r;
}

inline LogRecord execute(uint8_t id, const std::string& executable,
                         const std::vector<std::string>& parameters, bool wide = false) {
  LogRecord r = job_record(LOG_EXECUTE, id);
  r.executable = log_text(executable, text_encoding(wide));
  for (const std::string& p : parameters) r.parameters.push_back(log_text(p, text_encoding(wide)));
  return r;
}

inline PollItem item(uint8_t kind, uint8_t id, uint64_t elapsed = 0, uint32_t value = 0,
                     std::string data = {}) {
  PollItem p;
  p.item = kind;
  p.job_id = id;
  p.elapsed = elapsed;
  p.value = value;
  p.data = std::move(data);
  return p;
}

inline LogRecord poll(std::vector<PollItem> items) {
  LogRecord r;
  r.kind = LOG_POLL;
  r.items = std::move(items);
  return r;
}

inline LogRecord job_marker(uint8_t code, uint8_t id, LogTime time, uint32_t error_code,
                            const std::string& reason) {
  LogRecord r;
  r.kind = LOG_MARKER;
  r.marker_code = code;
  r.job_id = id;
  r.time = time;
  r.error_code = error_code;
  r.error_text = reason;
  return r;
}

/// Runs a program and tells whether it ended with status 0, with its error output.
inline ::testing::AssertionResult runs_clean(const std::vector<std::string>& argv) {
  RunResult result = run_program(argv);
  if (result.exit_status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << argv[0] << ": " << result.err << result.out;
}

/// Checks documents with xmllint and with Python's parser.
inline ::testing::AssertionResult well_formed(const std::vector<std::string>& paths) {
  std::vector<std::string> lint = {"/usr/bin/xmllint", "--noout"};
  lint.insert(lint.end(), paths.begin(), paths.end());
  auto linted = runs_clean(lint);
  if (!linted) return linted;
  std::vector<std::string> python = {
      "/usr/bin/python3", "-c",
      "import sys, xml.etree.ElementTree as E\nfor p in sys.argv[1:]: E.parse(p)"};
  python.insert(python.end(), paths.begin(), paths.end());
  return runs_clean(python);
}

/// The fixture: temporary files in a fresh directory, local time in UTC, messages captured.
class BuildLogFixture : public ::testing::Test {
 protected:
  BuildLogFixture() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  /// Generates the build log of `logs` into the output directory and returns the document.
  /// Checks that it is well-formed when `complete` is expected.
  std::string generate(const std::vector<TestLog*>& logs, uint32_t budget = 1000,
                       BuildLogResult expected = BuildLogResult::WRITTEN) {
    ConnectionLogSet* set = connection_log_set_create(budget);
    for (TestLog* log : logs) {
      EXPECT_TRUE(add_connection_log(set, log->file(), log->wide() ? LOG_CONNECTION_WIDE : 0));
    }
    int directory = open(out_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    BuildLogResult result = write_build_log(set, {T0 - 10, 0}, directory, nullptr);
    close(directory);
    EXPECT_EQ(result, expected);
    corrupt_ = set->corrupt;
    connection_log_set_destroy(set);
    if (expected == BuildLogResult::WRITTEN) return keep_checked();
    return read_file(out_ / "build_log.xml");
  }

  /// Moves the build log aside to be checked when the test ends (one xmllint and one Python
  /// run for all of a test's documents) and returns it.
  std::string keep_checked() {
    std::string path = documents_ / ("document" + std::to_string(checked_.size()) + ".xml");
    EXPECT_EQ(std::rename((out_ / "build_log.xml").c_str(), path.c_str()), 0);
    checked_.push_back(path);
    return read_file(path);
  }

  void TearDown() override {
    if (!checked_.empty()) {
      EXPECT_TRUE(well_formed(checked_));
    }
  }

  /// The document without its first two lines (declaration and root start tag, which hold
  /// the host name and the running time).
  static std::string body(const std::string& document) {
    size_t first = document.find('\n');
    size_t second = document.find('\n', first + 1);
    return second == std::string::npos ? std::string() : document.substr(second + 1);
  }

  ScopedTempFiles temp_files_;
  TempDir out_;
  TempDir documents_;
  std::vector<std::string> checked_;
  CapturedMessages messages_;
  bool corrupt_ = false;
};

}  // namespace quorl::test
