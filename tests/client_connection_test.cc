// Connections against a scripted fake build machine: greetings, handshakes, frames, tunnels and
// the faults a real machine never produces. Every case runs the real quorl binary.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/background.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

// A script with one job on one machine whose paths are `paths` (one hop each, or several hops
// joined by "\n" for one path).
std::string one_job_script(const std::vector<std::string>& paths, const std::string& job_lines = "") {
  std::string script = "machine m\n";
  for (const std::string& path : paths) {
    script += "    path\n";
    size_t start = 0;
    // The `<=` also emits the hop after a final "\n", and one empty hop for an empty path: for
    // "a\n", start reaches 2, equal to the size, adds an empty line, then becomes 3 and the loop
    // ends.
    while (start <= path.size()) {
      size_t end = path.find('\n', start);
      if (end == std::string::npos) end = path.size();
      script += "        " + path.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  // The blank line ends the machine block before the job; `job_lines` is appended after the job's
  // machine list.
  script += "\njob main\n    machine\n        m\n" + job_lines;
  return script;
}

// Writes `script` as build.txt in `dir` and runs the binary there with --automated, a 30-second
// limit and TMPDIR inside `dir`, so the leftover-file checks see only what this run created.
RunResult run_quorl(const TempDir& dir, const std::string& script,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
  write_file(dir / "build.txt", script);
  // The placeholder only gets dir/tmp in place; removing it at once leaves the run's TMPDIR empty,
  // which the checks for temporary files rely on.
  write_file(dir / "tmp/.keep", "");
  std::remove((dir / "tmp/.keep").c_str());
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = std::move(env);
  options.set_env.emplace_back("TMPDIR", dir / "tmp");
  // One case sends fewer bytes than it announces and expects a timeout, which must come well
  // before the 30-second limit on the process.
  options.set_env.emplace_back("QUORL_TEST_REQUEST_TIMEOUT_MS", "1500");
  options.timeout_seconds = 30;
  return run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again: "@" to "x@" in "@@" gives "x@x@".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

const std::string START = "Scheduling jobs\nRunning jobs\n";
// The last two lines of a run that fails its job cleanly; a run ending in a protocol panic stops
// before them.
const std::string FAILED_END = "Generating the build log\nAt least one job failed\n";
// The start-job answer that ends the job at once, before anything after its start.
const std::string START_REFUSED = R"("0": [{"hex": "01000000"}])";

// One scenario for the fake peer, and what a run against it must print and send.
struct FaultCase {
  const char* name;
  std::string scenario;     // JSON
  std::string middle;       // expected lines between START and the end; @ is the machine URL
  bool protocol_error;      // the run ends in a panic instead of the build log
  std::string ops;          // expected requests ("" skips the check); "g" greeting
};

// Opens a JSON object with START_REFUSED and any extra answers but leaves it unclosed, so the
// caller adds keys or the closing brace; one case drops its opening brace with substr(1) to splice
// it after a greeting key.
std::string answers(const std::string& extra) {
  return "{\"answers\": {" + START_REFUSED + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(ClientConnection, FaultsOfTheMachineEndAsSpecified) {
  // Each entry ends in ", ", so the "accept" that follows closes the array: the peer answers 100
  // greetings with recalculate before it accepts.
  std::string hundred_recalculates;
  for (int i = 0; i < 100; ++i) hundred_recalculates += "\"recalculate\", ";
  std::string hundred_greetings;
  // One "g " per greeting the peer saw: the accepted case expects 101 greetings in all, and the
  // too-busy case also 101, after which the run reports the machine as too busy.
  for (int i = 0; i < 100; ++i) hundred_greetings += "g ";
  // An empty `middle` without a protocol error means the handshake ran through to the refused
  // start and the run ends as a plain failed build; an empty `ops` leaves the requests unchecked.
  const std::vector<FaultCase> cases = {
      {"plain accept, start refused", answers("") + "}", "", false, "g 17 18 21 19 0 6"},
      {"100 recalculates are accepted",
       "{\"greeting\": [" + hundred_recalculates + "\"accept\"], " + answers("").substr(1) + "}",
       "", false, hundred_greetings + "g 17 18 21 19 0 6"},
      {"the 101st recalculate is too busy",
       R"({"greeting": ["recalculate"]})",
       "Machine failed with connection error: The machine @ is too busy to accept connections\n",
       false, hundred_greetings + "g"},
      {"reject with a reason", R"({"greeting": ["reject:down for maintenance"]})",
       "Machine failed with connection error: down for maintenance\n", false, "g"},
      {"reject without a reason", R"({"greeting": ["reject"]})",
       "Machine failed with connection error: \n", false, "g"},
      {"an unexpected greeting answer", R"({"greeting": ["hello"]})",
       "Machine failed with connection error: The machine @ sent an unexpected response\n", true,
       "g"},
      {"encoding with a sixth text",
       R"({"answers": {"17": [{"hex": "6100620063006400650066000000"}]}})",
       "Machine failed with connection error: Corrupt encoding response from @\n", true, ""},
      {"encoding with an empty second text",
       R"({"answers": {"17": [{"hex": "61000063006400650000"}]}})",
       "Machine failed with connection error: Corrupt encoding response from @\n", true, ""},
      {"encoding too long",
       R"({"answers": {"17": [{"hex": ")" + std::string(256, '6') + R"("}]}})",
       "Machine failed with connection error: Encoding response from @ too long\n", true, ""},
      {"separators too long", R"({"answers": {"18": [{"hex": "2f002f002f002f002f00"}]}})",
       "Machine failed with connection error: Separators response from @ too long\n", true, ""},
      {"separators without terminator", R"({"answers": {"18": [{"hex": "2f"}]}})",
       "Machine failed with connection error: Corrupt separators response from @\n", true, ""},
      {"separators of the header alone are none",
       answers(R"("18": [{"hex": ""}])") + "}", "", false, "g 17 18 21 19 0 6"},
      {"separators in two texts", answers(R"("18": [{"hex": "2f005c00"}])") + "}", "", false,
       "g 17 18 21 19 0 6"},
      {"capabilities too short", R"({"answers": {"21": [{"hex": "00"}]}})",
       "Machine failed with connection error: Capabilities response from @ too short\n", true, ""},
      {"capabilities of another type", R"({"answers": {"21": [{"hex": "010001"}]}})",
       "Machine failed with connection error: Capabilities response from @ incorrect type\n", true,
       ""},
      {"capabilities too long", R"({"answers": {"21": [{"hex": "00000100"}]}})",
       "Machine failed with connection error: Capabilities response from @ too long\n", true, ""},
      {"version too short", R"({"answers": {"19": [{"hex": "0100020003000400"}]}})",
       "Machine failed with connection error: Version response from @ corrupt\n", true, ""},
      {"a keep-alive glued to the answer",
       answers(R"("19": [{"hex": "01000200030004000000", "keepalive_before": true}])") + "}", "",
       false, "g 17 18 21 19 0 6"},
      {"a lone keep-alive is echoed",
       answers(R"("19": [{"hex": "01000200030004000000", "keepalive_alone": true}])") + "}", "",
       false, "g 17 18 21 19 0 6"},
      {"a lone keep-alive of another sequence is ignored",
       answers(R"("19": [{"hex": "01000200030004000000", "keepalive_alone": true,
                "keepalive_sequence_delta": 5}])") + "}",
       "", false, "g 17 18 21 19 0 6"},
      {"a wrong key", R"({"answers": {"17": [{"hex": "6100620063006400650000", "key_delta": 1}]}})",
       "Machine failed with connection error: The machine @ sent an invalid response\n", true, ""},
      {"a wrong sequence",
       R"({"answers": {"17": [{"hex": "6100620063006400650000", "sequence_delta": 1}]}})",
       "Machine failed with connection error: Unexpected sequence received\n", true, ""},
      {"one byte more than announced",
       R"({"answers": {"19": [{"hex": "01000200030004000000", "extra_hex": "00"}]}})",
       "Machine failed with connection error: Unexpected message length received\n", true, ""},
      {"fewer bytes than announced time out",
       R"({"answers": {"19": [{"hex": "01000200030004000000", "length_delta": 4}]}})",
       "Machine failed with connection error: Connection to @ timed out\n", false, ""},
      {"the machine hangs up at once", R"({"close_at_once": true})",
       "Machine failed with connection error: Machine @ immediately terminated the connection\n",
       false, ""},
      {"a start answer with status 4 and no error code",
       R"({"answers": {"0": [{"hex": "04000000"}]}})",
       "Machine failed with connection error: Start job response from @ corrupt\n", true, ""},
      {"a start answer with status 4 and its error code",
       R"({"answers": {"0": [{"hex": "0400000002000000"}]}})", "", false, "g 17 18 21 19 0 6"},
      {"a start answer of three bytes", R"({"answers": {"0": [{"hex": "000000"}]}})",
       "Machine failed with connection error: Start job response from @ corrupt\n", true, ""},
      {"a start answer with status 5 and no error code",
       R"({"answers": {"0": [{"hex": "05000000"}]}})",
       "Machine failed with connection error: Start job response from @ corrupt\n", true, ""},
      {"a start answer above 8", R"({"answers": {"0": [{"hex": "09000000"}]}})",
       "Machine failed with connection error: Start job response from @ corrupt\n", true, ""},
  };
  // One peer serves every case on the same port; reset hands it each new scenario before the run.
  TempDir peer_dir;
  FakePeer peer(peer_dir.path(), "{}");
  int number = 0;
  for (const FaultCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // A case number keeps two equal scenarios apart, so that the answer counters restart.
    peer.reset(row.scenario.substr(0, row.scenario.size() - 1) +
               (row.scenario.size() > 2 ? ", " : "") + "\"case\": " + std::to_string(++number) + "}");
    const std::string url = "qn://127.0.0.1:" + std::to_string(peer.port());
    RunResult result = run_quorl(dir, one_job_script({url}));
    const std::string middle = replace_all(row.middle, "@", url);
    // After a panic the rest of the output is not fixed, so only the expected prefix is compared
    // and any nonzero status passes.
    if (row.protocol_error) {
      EXPECT_EQ(result.out.substr(0, START.size() + middle.size()), START + middle);
      EXPECT_NE(result.exit_status, 0);
    } else {
      // A clean failure must print exactly the start, the expected lines and the failed end, exit
      // with 1, and leave nothing in TMPDIR.
      EXPECT_EQ(result.out, START + middle + FAILED_END);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{}) << "temporary files left behind";
    }
    if (!row.ops.empty()) {
      EXPECT_EQ(peer.ops(), row.ops);
    }
  }
}

TEST(ClientConnection, PathsThatCannotBeReachedFailTheJob) {
  const std::vector<std::string> urls = {
      "qn://127.0.0.1:" + std::to_string(free_port()),  // nothing listens
      "qn://no-such-host.invalid",
      "qni://agent-without-server",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    TempDir dir;
    RunResult result = run_quorl(dir, one_job_script({url}));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out.substr(0, START.size()), START);
    EXPECT_NE(result.out.find(FAILED_END), std::string::npos) << result.out;
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
  }
}

// Like FaultCase, but every scenario is the refused start plus one answer under key 22 whose
// payload is `answer_hex`.
struct TunnelCase {
  const char* name;
  std::string answer_hex;  // the tunnel answer's payload
  std::string middle;
  bool protocol_error;
  std::string ops;
  int agents = 1;  // qni:// hops behind the server
};

// Rows whose ops end at "g 22" show that the run asked nothing after that request; every row still
// fails the job, cleanly or with a panic.
TEST(ClientConnection, TunnelAnswersOfEachStatus) {
  const std::vector<TunnelCase> cases = {
      {"opened", "0000000000000000", "", false, "g 22 17 18 21 19 0 6"},
      {"two agents in a row", "0000000000000000", "", false, "g 22 22 17 18 21 19 0 6", 2},
      {"opened with an address", "00000000020000007f01", "", false, "g 22 17 18 21 19 0 6"},
      {"refused URL", "01000000", "", false, "g 22"},
      {"status 3", "03000000", "", false, "g 22"},
      {"status 4 with a text", "04000000020000006e6f206167656e74", "", false, "g 22"},
      {"status 4 without a text", "0400000002000000",
       "Machine failed with connection error: Tunnel response from @ corrupt\n", true, "g 22"},
      {"opened, the frame shorter than 16", "00000000",
       "Machine failed with connection error: Tunnel response from @ corrupt\n", true, "g 22"},
      {"status 2", "02000000", "Machine failed with connection error: Tunnel response from @ corrupted\n",
       true, "g 22"},
      {"status 1 too long", "0100000000000000",
       "Machine failed with connection error: Tunnel response from @ corrupt\n", true, "g 22"},
      {"address count beyond the frame", "0000000005000000",
       "Machine failed with connection error: Tunnel response from @ corrupt\n", true, "g 22"},
  };
  TempDir peer_dir;
  FakePeer peer(peer_dir.path(), "{}");
  for (const TunnelCase& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    peer.reset(answers("\"22\": [{\"hex\": \"" + row.answer_hex + "\"}]") + "}");
    const std::string url = "qn://127.0.0.1:" + std::to_string(peer.port());
    std::string path = url;
    // Each agent adds one hop after the URL; with two, the peer sees request 22 twice before the
    // handshake goes on.
    for (int i = 0; i < row.agents; ++i) path += "\nqni://agent";
    RunResult result = run_quorl(dir, one_job_script({path}));
    const std::string middle = replace_all(row.middle, "@", url);
    if (row.protocol_error) {
      EXPECT_EQ(result.out.substr(0, START.size() + middle.size()), START + middle);
      EXPECT_NE(result.exit_status, 0);
    } else {
      EXPECT_EQ(result.out, START + middle + FAILED_END);
      EXPECT_EQ(result.exit_status, 1);
    }
    EXPECT_EQ(peer.ops(), row.ops);
    std::vector<PeerRequest> requests = peer.requests();
    // The first recorded request is the greeting; the second must hold a 0x16 byte, the hop URL
    // and a NUL, 13 bytes in all, the NUL appended as a char because the 12-byte literal stops
    // before it.
    if (requests.size() > 1) {
      EXPECT_EQ(requests[1].payload, std::string("\x16qni://agent", 12) + '\0');
    }
  }
}

// Three jobs on one machine behind a single agent hop get the tunnel answer of the refused-URL
// row. The peer sees one greeting and one tunnel request, and no job prints a line of its own, so
// that one answer failed all three.
TEST(ClientConnection, ATunnelFailureEndsEveryWaitingJob) {
  TempDir dir;
  FakePeer peer(dir.path(), R"({"answers": {"22": [{"hex": "01000000"}]}})");
  const std::string url = "qn://127.0.0.1:" + std::to_string(peer.port());
  std::string script = one_job_script({url + "\nqni://agent"});
  script += "\njob second\n    machine\n        m\n\njob third\n    machine\n        m\n";
  script += "\nproject main\n    build\n        main\n        second\n        third\n";
  // The job named main would clash with the project; rename it.
  script = replace_all(script, "job main\n", "job first\n");
  // The project's build list named main as well; this points it at the renamed job.
  script = replace_all(script, "        main\n        second", "        first\n        second");
  RunResult result = run_quorl(dir, script);
  EXPECT_EQ(result.out, START + FAILED_END);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(peer.ops(), "g 22");
}

TEST(ClientConnection, ALongNextHopUrlFailsClearly) {
  TempDir dir;
  FakePeer peer(dir.path(), "{}");
  const std::string url = "qn://127.0.0.1:" + std::to_string(peer.port());
  RunResult result = run_quorl(dir, one_job_script({url + "\nqni://" + std::string(1100, 'a')}));
  EXPECT_EQ(result.out, START + "Machine failed with connection error: The next hop URL of the "
                                "machine path " + url + " is too long, error 36\n" + FAILED_END);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(peer.ops(), "g");
}

}  // namespace
}  // namespace quorl::test
