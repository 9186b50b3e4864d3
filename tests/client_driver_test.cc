// The client driver on the real quorl binary: which machine path each job lands on, job IDs of
// one connection, the requests that open a job, and a build that gives up on idle machines.
// The fake machine refuses every job right after its start (input and step start fail), so
// each job runs start, then end, whatever the phases in between do.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

// Every run's standard output must begin with these two lines. The tests compare `out.substr(0,
// START.size())` against this text, so any output printed before scheduling breaks them.
const std::string START = "Scheduling jobs\nRunning jobs\n";
// This text is matched against the tail of the output, using its own size. A run whose job fails
// must end with exactly these two lines.
const std::string FAILED_END = "Generating the build log\nAt least one job failed\n";
// Input and step start refused: the job ends right after its start.
const std::string REFUSE_AFTER_START =
    R"("7": [{"hex": "01000000"}], "12": [{"hex": "01000000"}])";

std::string url(uint16_t port) { return "qn://127.0.0.1:" + std::to_string(port); }

// `count` jobs named j0, j1, ... on `machines`, built by the project main.
std::string jobs_script(const std::string& machine_blocks, int count,
                        const std::vector<std::string>& machines, const std::string& job_lines = "") {
  // The machine blocks come first, then a blank line, then one block per job, and the project
  // comes last.
  std::string script = machine_blocks + "\n";
  for (int i = 0; i < count; ++i) {
    // For count 2 and machines {"m"}, this emits "job j0", then "machine", then "m" indented under
    // it, then job_lines and a newline; j1 follows the same way.
    script += "job j" + std::to_string(i) + "\n    machine\n";
    for (const std::string& machine : machines) script += "        " + machine + "\n";
    script += job_lines + "\n";
  }
  // The project builds j0 through j(count-1), so all count jobs are placed in the same build.
  script += "project main\n    build\n";
  for (int i = 0; i < count; ++i) script += "        j" + std::to_string(i) + "\n";
  return script;
}

// Paths are listed in the order given. The dead-path test relies on this by putting the unusable
// path first.
std::string machine_block(const std::string& name, const std::vector<std::string>& paths) {
  std::string block = "machine " + name + "\n    path list\n";
  for (const std::string& path : paths) block += "        " + path + "\n";
  return block;
}

// Overwrites build.txt on each call, so one TempDir can serve every row of a table test.
RunResult run_quorl(const TempDir& dir, const std::string& script,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
  write_file(dir / "build.txt", script);
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = std::move(env);
  // Appended after the caller's variables, so every run gets a 3000 ms request timeout. This
  // bounds how long a dead path or a silent peer can stall a run, while timeout_seconds bounds the
  // whole process.
  options.set_env.emplace_back("QUORL_TEST_REQUEST_TIMEOUT_MS", "3000");
  options.timeout_seconds = 60;
  return run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
}

// Start requests by the port they reached.
std::map<int, int> starts_by_port(const FakePeer& peer) {
  // std::map value-initializes a missing port to 0, so a port that saw no start reads as 0 instead
  // of being absent.
  std::map<int, int> starts;
  for (const PeerRequest& request : peer.requests()) {
    // Only op 0 is counted. End requests and every other request on the same port are ignored.
    if (request.op == 0) ++starts[request.port];
  }
  return starts;
}

TEST(ClientDriver, JobsPlacedAtOnceAreDealtEvenlyOverTheMachinesPaths) {
  TempDir dir;
  // The trailing 2 gives the peer two listening ports, port(0) and port(1), both answering with
  // the same scenario.
  FakePeer peer(dir.path(), "{\"answers\": {" + REFUSE_AFTER_START + "}}", 2);
  RunResult result = run_quorl(
      dir, jobs_script(machine_block("m", {url(peer.port(0)), url(peer.port(1))}), 20, {"m"}));
  // Every job is refused right after its start and so fails, which makes the build exit with 1.
  EXPECT_EQ(result.exit_status, 1);
  std::map<int, int> starts = starts_by_port(peer);
  // Each job runs once on the machine, on the path with the most room when it is placed.
  EXPECT_EQ(starts[peer.port(0)], 10);
  EXPECT_EQ(starts[peer.port(1)], 10);
}

TEST(ClientDriver, ADeadPathMovesItsJobsToTheNextPath) {
  TempDir dir;
  FakePeer peer(dir.path(), "{\"answers\": {" + REFUSE_AFTER_START + "}}");
  // Two kinds of unusable first path: a free port with nothing listening, and a host name under
  // ".invalid" that does not resolve.
  const std::vector<std::string> dead = {url(free_port()), "qn://no-such-host.invalid"};
  for (const std::string& first : dead) {
    SCOPED_TRACE(first);
    // The check of exactly 6 starts per pass relies on reset replacing the previous scenario and
    // its recorded requests; the port stays the same.
    peer.reset("{\"answers\": {" + REFUSE_AFTER_START + "}, \"first\": \"" + first + "\"}");
    RunResult result =
        run_quorl(dir, jobs_script(machine_block("m", {first, url(peer.port())}), 6, {"m"}));
    EXPECT_EQ(result.exit_status, 1);
    // All six jobs reach the live second path, so none are lost with the dead first one.
    EXPECT_EQ(starts_by_port(peer)[peer.port()], 6);
  }
}

TEST(ClientDriver, AJobNamingTwoMachinesRunsOnEach) {
  TempDir dir;
  FakePeer peer(dir.path(), "{\"answers\": {" + REFUSE_AFTER_START + "}}", 2);
  // Two machines with one path each, so a start on a port shows which machine ran the job.
  RunResult result = run_quorl(
      dir, jobs_script(machine_block("a", {url(peer.port(0))}) +
                           machine_block("b", {url(peer.port(1))}),
                       1, {"a", "b"}));
  EXPECT_EQ(result.exit_status, 1);
  std::map<int, int> starts = starts_by_port(peer);
  EXPECT_EQ(starts[peer.port(0)], 1);
  EXPECT_EQ(starts[peer.port(1)], 1);
}

TEST(ClientDriver, AMachineWhosePathsAllFailRunsNothing) {
  TempDir dir;
  // No FakePeer is created, so all three paths fail: a refused port, an unresolvable name, and a
  // "qni" agent with nothing behind it.
  RunResult result = run_quorl(
      dir, jobs_script(machine_block("m", {url(free_port()), "qn://no-such-host.invalid",
                                           "qni://agent"}),
                       3, {"m"}));
  // The refused connection is reported; the job is not run anywhere.
  EXPECT_EQ(result.out.substr(0, START.size()), START);
  EXPECT_EQ(result.out.substr(result.out.size() - FAILED_END.size()), FAILED_END);
  // Since no job ever started, no per-job line of any kind is printed.
  EXPECT_EQ(result.out.find("The job"), std::string::npos);
  EXPECT_EQ(result.exit_status, 1);
}

TEST(ClientDriver, ThreeHundredJobsShareTheJobIdsOfOneConnection) {
  TempDir dir;
  FakePeer peer(dir.path(), "{\"answers\": {" + REFUSE_AFTER_START + "}}");
  RunResult result =
      run_quorl(dir, jobs_script(machine_block("m", {url(peer.port())}), 300, {"m"}));
  EXPECT_EQ(result.exit_status, 1);
  // alive holds the IDs between their start (op 0) and their end (op 5). seen holds every ID
  // handed out at any time.
  std::set<int> alive;
  int starts = 0;
  int ends = 0;
  std::set<int> seen;
  for (const PeerRequest& request : peer.requests()) {
    // Only start and end requests are checked. Each must carry the job ID as its second payload
    // byte.
    if (request.op != 0 && request.op != 5) continue;
    ASSERT_GE(request.payload.size(), 2u);
    // Reading through unsigned char keeps IDs above 127 positive.
    const int id = static_cast<unsigned char>(request.payload[1]);
    EXPECT_GE(id, 1);
    // IDs run from 1 to 254, so 300 jobs force at least 46 IDs to be reused after their jobs end.
    EXPECT_LE(id, 254);
    if (request.op == 0) {
      ++starts;
      // insert(...).second is false when the ID is still alive, meaning it was handed to two live
      // jobs.
      EXPECT_TRUE(alive.insert(id).second) << "job ID " << id << " given twice";
      seen.insert(id);
    } else {
      ++ends;
      EXPECT_EQ(alive.erase(id), 1u) << "job ID " << id << " ended but not alive";
    }
  }
  EXPECT_EQ(starts, 300);
  EXPECT_EQ(ends, 300);
  EXPECT_EQ(seen.size(), 254u);  // every ID taken before any came back
  // The first 13 characters of the op list are the connection's opening requests, sent before any
  // job request.
  EXPECT_EQ(peer.ops().substr(0, 13), "g 17 18 21 19");
}

TEST(ClientDriver, DevelopmentEnvironmentAndEditsReachTheMachineInOrder) {
  TempDir dir;
  const std::string job_lines =
      "    development environment tools 4.8\n"
      "    environment suffix\n        PATH = /late\n"
      "    environment prefix\n        PATH = /early\n"
      "    environment replace\n        CC = gcc\n        CC = clang\n";
  // Each row supplies the peer's answers to requests 17 and 18, plus whether the test then expects
  // strings in the wide form.
  struct Row {
    const char* encoding;  // hex of the encoding answer
    const char* separators;
    bool wide;
  };
  const std::vector<Row> rows = {{"5554462d38006100620063006400", "2f00", false},
                                 {"7574662d31366c65006200630064006500", "2f000000", true}};
  FakePeer peer(dir.path(), "{}");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wide ? "wide" : "narrow");
    // Adds answers for 17 and 18 to the refusals, so the job still ends right after its start.
    peer.reset("{\"answers\": {" + REFUSE_AFTER_START + ", \"17\": [{\"hex\": \"" +
               row.encoding + "\"}], \"18\": [{\"hex\": \"" + row.separators + "\"}]}}");
    RunResult result = run_quorl(dir, jobs_script(machine_block("m", {url(peer.port())}), 1,
                                                  {"m"}, job_lines));
    EXPECT_EQ(result.exit_status, 1);
    // Builds the expected bytes of a string. Narrow is the UTF-8 text plus one zero byte; wide
    // puts a zero after each byte and ends with two zeros. For example, "CC" becomes C,0,C,0,0,0.
    auto text = [&](const std::string& utf8) {
      if (!row.wide) return utf8 + '\0';
      std::string out;
      for (char c : utf8) {
        out += c;
        out += '\0';
      }
      return out + std::string(2, '\0');
    };
    std::vector<std::string> sent;
    for (const PeerRequest& request : peer.requests()) {
      // Keeps the payloads of op 8 and ops 1 to 3 in arrival order.
      if (request.op == 8 || (request.op >= 1 && request.op <= 3)) sent.push_back(request.payload);
    }
    // Each payload starts with its opcode byte and then 0x01. The length 11 covers those two bytes
    // plus the nine characters of "tools 4.8", and that text stays narrow in both rows. After op 8
    // come the replace edits in script order, then prefix, then suffix, even though the script
    // lists suffix first.
    const std::vector<std::string> expected = {
        std::string("\x08\x01tools 4.8", 11) + '\0',
        std::string("\x03\x01", 2) + text("CC") + text("gcc"),
        std::string("\x03\x01", 2) + text("CC") + text("clang"),
        std::string("\x01\x01", 2) + text("PATH") + text("/early"),
        std::string("\x02\x01", 2) + text("PATH") + text("/late"),
    };
    EXPECT_EQ(sent, expected);
  }
}

TEST(ClientDriver, AnEnvironmentThatDoesNotFitOneRequestRefusesTheJob) {
  TempDir dir;
  FakePeer peer(dir.path(), "{\"answers\": {" + REFUSE_AFTER_START + "}}");
  // A value of 70000 characters cannot fit in one request, so the job is failed without any
  // environment request being sent.
  const std::string job_lines = "    environment replace\n        BIG = " +
                                std::string(70000, 'x') + "\n";
  RunResult result = run_quorl(
      dir, jobs_script(machine_block("m", {url(peer.port())}), 1, {"m"}, job_lines));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.out.find("The job j0 failed: The environment of job j0 does not fit in one "
                            "request\n"),
            std::string::npos)
      << result.out;
  // The peer sees only the opening requests, the start, the end and 6; no edit request is made.
  EXPECT_EQ(peer.ops(), "g 17 18 21 19 0 5 6");
}

TEST(ClientDriver, AnAutomatedBuildGivesUpOnMachinesThatOnlyKeepItAlive) {
  TempDir dir;
  // The start answer comes late, after a lone keep-alive: the build has been idle longer than
  // the limit, so the client aborts and shuts its connections down.
  FakePeer peer(dir.path(), R"({"answers": {"0": [{"hex": "00000000", "keepalive_alone": true,
      "delay": 1.5}]}})");
  RunResult result = run_quorl(dir, jobs_script(machine_block("m", {url(peer.port())}), 1, {"m"}),
                               {{"QUORL_TEST_IDLE_LIMIT_S", "0"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out.substr(0, START.size()), START);
  EXPECT_EQ(result.out.substr(result.out.size() - FAILED_END.size()), FAILED_END);
  // The op list stops after the start: the client shuts the connection without sending an end
  // request.
  EXPECT_EQ(peer.ops(), "g 17 18 21 19 0");
}

}  // namespace
}  // namespace quorl::test

namespace quorl::test {
namespace {

TEST(ClientDriver, EndJobAnswersDecideTheOutcomeLine) {
  TempDir dir;
  FakePeer peer(dir.path(), "{}");
  struct Row {
    const char* end_answer;  // hex
    bool protocol_error;
  };
  // Status 1 (the machine did not know the job) fails the job without an outcome line;
  // status 3 is no status at all: the connection fails, and the job with it.
  for (const Row& row : std::vector<Row>{{"01000000", false}, {"03000000", true}}) {
    SCOPED_TRACE(row.end_answer);
    peer.reset("{\"answers\": {" + REFUSE_AFTER_START + ", \"5\": [{\"hex\": \"" +
               row.end_answer + "\"}]}}");
    RunResult result =
        run_quorl(dir, jobs_script(machine_block("m", {url(peer.port())}), 1, {"m"}));
    // A bare "The job j0 failed" line is expected only in the corrupt row, where the connection
    // failure takes the job with it.
    EXPECT_EQ(result.out.find("The job j0 failed\n") != std::string::npos, row.protocol_error)
        << result.out;
    EXPECT_EQ(result.out.find("The job j0 succeeded"), std::string::npos) << result.out;
    if (row.protocol_error) {
      EXPECT_NE(result.out.find("Machine failed with connection error: End job response from " +
                                url(peer.port()) + " corrupt\n"),
                std::string::npos)
          << result.out;
      // A connection failure only has to give a nonzero status, not exactly 1.
      EXPECT_NE(result.exit_status, 0);
    } else {
      EXPECT_EQ(result.out.substr(result.out.size() - FAILED_END.size()), FAILED_END);
      EXPECT_EQ(result.exit_status, 1);
    }
  }
}

}  // namespace
}  // namespace quorl::test

namespace quorl::test {
namespace {

TEST(ClientDriver, EnvironmentEditAnswersOfEachStatus) {
  TempDir dir;
  FakePeer peer(dir.path(), "{}");
  struct Row {
    const char* table;   // the edit block of the job
    int opcode;
    const char* answer;  // hex
    std::string line;    // expected output line; @ is the machine URL
    bool protocol_error;
    const char* ops;
  };
  const std::string lost = "Machine failed with connection error: ";
  // In the first three rows the job fails on its own, and the end request (5) and 6 still follow.
  // In the next three the connection is lost and the op list stops at the edit. The last three
  // answers are reported as corrupt.
  const std::vector<Row> rows = {
      {"replace", 3, "02000000",
       "The job j0 failed: Insufficient memory on the machine to replace an environment variable\n"
       "The job j0 failed\n",
       false, "g 17 18 21 19 0 3 5 6"},
      {"prefix", 1, "02000000",
       "The job j0 failed: Insufficient memory on the machine to prefix an environment variable\n"
       "The job j0 failed\n",
       false, "g 17 18 21 19 0 1 5 6"},
      {"suffix", 2, "02000000",
       "The job j0 failed: Insufficient memory on the machine to suffix an environment variable\n"
       "The job j0 failed\n",
       false, "g 17 18 21 19 0 2 5 6"},
      {"replace", 3, "01000000", lost + "The replace environment request specified an invalid job\n"
       "The job j0 failed\n",
       false, "g 17 18 21 19 0 3"},
      {"prefix", 1, "03000000", lost + "The prefix environment request was corrupt\n"
       "The job j0 failed\n", false,
       "g 17 18 21 19 0 1"},
      {"suffix", 2, "04000000", lost + "The suffix environment request was made at an invalid time\n"
       "The job j0 failed\n",
       false, "g 17 18 21 19 0 2"},
      {"replace", 3, "05000000", lost + "Replace environment response from @ corrupt\n", true,
       "g 17 18 21 19 0 3"},
      {"prefix", 1, "0000000000", lost + "Prefix environment response from @ corrupt\n", true,
       "g 17 18 21 19 0 1"},
      {"suffix", 2, "000000", lost + "Suffix environment response from @ corrupt\n", true,
       "g 17 18 21 19 0 2"},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.table) + " " + row.answer);
    // Each reset gets its own "case" number, from 1 up to the row count, through ++number.
    peer.reset("{\"answers\": {" + REFUSE_AFTER_START + ", \"" + std::to_string(row.opcode) +
               "\": [{\"hex\": \"" + row.answer + "\"}]}, \"case\": " + std::to_string(++number) +
               "}");
    const std::string job_lines =
        std::string("    environment ") + row.table + "\n        V = x\n";
    RunResult result = run_quorl(
        dir, jobs_script(machine_block("m", {url(peer.port())}), 1, {"m"}, job_lines));
    std::string line = row.line;
    // Replaces only the first "@" with this peer's URL.
    if (const size_t at = line.find('@'); at != std::string::npos) {
      line.replace(at, 1, url(peer.port()));
    }
    // Only the prefix is compared, because rows with a corrupt answer may print more lines after
    // it.
    EXPECT_EQ(result.out.substr(0, START.size() + line.size()), START + line) << result.out;
    if (row.protocol_error) {
      EXPECT_NE(result.exit_status, 0);
    } else {
      // Rows without a protocol error must match the whole output exactly, with nothing between
      // the job lines and the failed ending.
      EXPECT_EQ(result.out, START + line + FAILED_END);
      EXPECT_EQ(result.exit_status, 1);
    }
    EXPECT_EQ(peer.ops(), row.ops);
  }
}

}  // namespace
}  // namespace quorl::test

namespace quorl::test {
namespace {

TEST(ClientDriver, DevelopmentEnvironmentAnswersOfEachStatus) {
  TempDir dir;
  FakePeer peer(dir.path(), "{}");
  struct Row {
    const char* answer;  // hex
    bool protocol_error;
  };
  // The first three statuses are answers the client accepts; the last two are read as a corrupt
  // response.
  const std::vector<Row> rows = {{"01000000", false}, {"02000000", false}, {"06000000", false},
                                 {"07000000", true},  {"000000", true}};
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    peer.reset("{\"answers\": {" + REFUSE_AFTER_START + ", \"8\": [{\"hex\": \"" + row.answer +
               "\"}]}, \"case\": " + std::to_string(++number) + "}");
    RunResult result =
        run_quorl(dir, jobs_script(machine_block("m", {url(peer.port())}), 1, {"m"},
                                   "    development environment tools\n"));
    if (row.protocol_error) {
      EXPECT_EQ(result.out, START + "Machine failed with connection error: Set development "
                                    "environment response from " + url(peer.port()) +
                                    " corrupt\nThe job j0 failed\n");
      EXPECT_NE(result.exit_status, 0);
      // After the corrupt answer, no end request follows the op 8 request.
      EXPECT_EQ(peer.ops(), "g 17 18 21 19 0 8");
    } else {
      // The job fails at once: no edits, no input; the end-job answer reports the failure.
      EXPECT_EQ(result.out, START + "The job j0 failed\n" + FAILED_END);
      EXPECT_EQ(result.exit_status, 1);
      // The end request (5) and 6 follow op 8, with no edit or input requests in between.
      EXPECT_EQ(peer.ops(), "g 17 18 21 19 0 8 5 6");
    }
  }
}

}  // namespace
}  // namespace quorl::test
