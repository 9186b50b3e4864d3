/*
 * Drives the whole build log generation through BuildLogFixture. Each test writes one or more
 * connection logs with TestLog and the record helpers, generates the document and compares its
 * body, or parts of it, with exact XML. The cases follow the converter's rules: status texts and
 * error elements, deferred and reused job IDs, hop and version placement, parameters and process
 * output, markers, and text that XML cannot carry. Others check the document file itself: the
 * empty root, replacement of an old document and its mode, the announcement, creation and write
 * failures, the open-file budget under a descriptor limit, and the documentation's Python and XSLT
 * examples.
 */
#include "log/build_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "log/build_log_test_support.h"

namespace quorl {
namespace {

using test::BuildLogFixture;
using test::end_job;
using test::execute;
using test::item;
using test::job_marker;
using test::job_record;
using test::poll;
using test::start;
using test::T0;
using test::TestLog;

// Adds nothing to the fixture; it gives these tests their own suite name.
class BuildLogTest : public BuildLogFixture {};

// Counts overlapping matches too, because the search resumes one character after each match. For
// example, "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With no connection logs, only the header and an empty root remain. The pattern lets BuildHost
// and RunningTime vary between machines and runs.
TEST_F(BuildLogTest, HeaderAndRootElement) {
  std::string document = generate({});
  std::regex header(
      "<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?>\n"
      "<qn:BuildLog xmlns:qn=\"http://quorl.org/Quorlinvane/BuildLog/1.0/\" version=\"0.1.2024\" "
      "StartTime=\"2023-11-14T22:13:10.0-00:00\" BuildHost=\"[^\"]+\" RunningTime=\"[0-9]+\\.[0-9]+\">\n"
      "</qn:BuildLog>\n");
  EXPECT_TRUE(std::regex_match(document, header)) << document;
}

// Writes to a directory descriptor with no log set; the body then holds only the root's closing
// tag.
TEST_F(BuildLogTest, NoBuildRecordGivesTheEmptyRootElement) {
  int directory = open(out_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(write_build_log(nullptr, {T0, 0}, directory, nullptr), BuildLogResult::WRITTEN);
  close(directory);
  std::string document = keep_checked();
  EXPECT_EQ(body(document), "</qn:BuildLog>\n");
}

// A job that runs one command through every stage, on a narrow and on a wide connection.
TEST_F(BuildLogTest, CompleteJob) {
  for (bool wide : {false, true}) {
    TestLog log("builder", 3, wide);
    log.direct();
    LogRecord version;
    version.kind = LOG_VERSION;
    version.major = 4, version.minor = 2, version.build = 300;
    log.record(version);
    log.record(start(7, "compile", {T0, 250000000}));
    LogRecord prefix = job_record(LOG_PREFIX_ENVIRONMENT, 7);
    prefix.name = log_text("PATH", text_encoding(wide));
    prefix.value = log_text("/usr/bin", text_encoding(wide));
    log.record(prefix);
    LogRecord environment = job_record(LOG_SET_DEVELOPMENT_ENVIRONMENT, 7);
    environment.name = "gcc13";
    log.record(environment);
    log.record(job_record(LOG_INPUT_TRANSFER, 7)).record(job_record(LOG_STEP_START, 7));
    LogRecord command = execute(7, "cc", {"-c", "x.c"}, wide);
    command.argument_mode = 1;
    // Bit 2 marks argument 2, the second parameter, so "x.c" is written as environment rather than
    // value.
    command.argument_flags = {0x04};
    log.record(command);
    // "a\r\nb\n" splits into two out elements: "a" at offset 0 with a CRNL end, and "b" at offset
    // 3, after the three bytes of "a\r\n". 1500000000 ns renders as 1.5 seconds.
    log.record(poll({item(POLL_STDOUT_END, 7, 1500000000, 0, "a\r\nb\n"),
                     item(POLL_STDERR_END, 7, 1500000000, 0, "warn\n"),
                     item(POLL_RETURNED, 7, 2000000000, 0)}));
    LogRecord add = job_record(LOG_ADD_OUTPUT, 7);
    add.outputs = {log_text("x.o", text_encoding(wide))};
    log.record(add).record(job_record(LOG_OUTPUT_TRANSFER, 7));
    log.record(end_job(7, {T0 + 3, 250000000}));
    EXPECT_EQ(body(generate({&log})),
              "  <qn:machine name=\"builder\" PathID=\"3\">\n"
              "    <qn:hop url=\"qn://builder\" to=\"127.0.0.1:5017\" MajorVersion=\"4\" "
              "MinorVersion=\"2\" build=\"300\"/>\n"
              "  </qn:machine>\n"
              "  <qn:job name=\"compile\" machine=\"builder\" PathID=\"3\" status=\"succeeded\" "
              "StartTime=\"2023-11-14T22:13:20.25-00:00\" RunningTime=\"3.0\" "
              "concurrency=\"medium\" DevelopmentEnvironment=\"gcc13\">\n"
              "    <qn:PrefixEnvironment name=\"PATH\" value=\"/usr/bin\"/>\n"
              "    <qn:command executable=\"cc\">\n"
              "      <qn:parameter xml:space=\"preserve\" value=\"-c\"/>\n"
              "      <qn:parameter xml:space=\"preserve\" environment=\"x.c\"/>\n"
              "      <qn:out offset=\"0\" EOL=\"CRNL\" xml:space=\"preserve\"><qn:elapsed "
              "EOF=\"true\" offset=\"0\" seconds=\"1.5\"/>a</qn:out>\n"
              "      <qn:out offset=\"3\" EOL=\"NL\" xml:space=\"preserve\">b</qn:out>\n"
              "      <qn:err offset=\"0\" EOL=\"NL\" xml:space=\"preserve\"><qn:elapsed "
              "EOF=\"true\" offset=\"0\" seconds=\"1.5\"/>warn</qn:err>\n"
              "      <qn:return value=\"0\" elapsed=\"2.0\"/>\n"
              "    </qn:command>\n"
              "    <qn:output>x.o</qn:output>\n"
              "  </qn:job>\n"
              "</qn:BuildLog>\n")
        << (wide ? "wide" : "narrow");
  }
}

// Every status of every record that can fail a job: the job's status and attributes, and the
// element the failure leaves in the job.
TEST_F(BuildLogTest, StatusTexts) {
  // One record status, with the job attributes and the job content it should produce.
  struct Case {
    uint8_t kind;
    uint32_t status;
    uint32_t code;
    std::string text;     // the record's text
    std::string attributes;  // expected in the job's start tag
    std::string element;     // expected in the job's content, if any
  };
  const std::string m = "builder";
  // {0} becomes "builder" and {1} the case's text. ErrorCode appears only when the code is
  // nonzero. Execute cases expect no job attributes, because their message goes on the command
  // tag.
  const std::vector<Case> cases = {
      {LOG_STEP_START, 1, 0, "", "ErrorReason=\"Cannot start the step on builder, the job is invalid\"", ""},
      {LOG_STEP_START, 2, 5, "", "ErrorCode=\"5\" ErrorReason=\"Cannot set file times while starting a step on builder\"", ""},
      {LOG_STEP_START, 3, 5, "flush failed", "ErrorCode=\"5\" ErrorReason=\"Cannot start a step or flush the input on builder, error flush failed\"", ""},
      {LOG_STEP_START, 4, 0, "", "ErrorReason=\"Cannot start the step on builder, insufficient memory\"", ""},
      {LOG_STEP_START, 5, 0, "", "ErrorReason=\"Cannot start the step on builder, the request was corrupt\"", ""},
      {LOG_SET_DEVELOPMENT_ENVIRONMENT, 1, 0, "", "ErrorReason=\"The set development environment request specified an invalid job\"", ""},
      {LOG_SET_DEVELOPMENT_ENVIRONMENT, 2, 0, "", "ErrorReason=\"The development environment is not known by the server\"", ""},
      {LOG_SET_DEVELOPMENT_ENVIRONMENT, 3, 0, "", "ErrorReason=\"The set development environment request was corrupt\"", ""},
      {LOG_SET_DEVELOPMENT_ENVIRONMENT, 4, 0, "", "ErrorReason=\"The set development environment request happened at the wrong time\"", ""},
      {LOG_SET_DEVELOPMENT_ENVIRONMENT, 5, 0, "", "ErrorReason=\"Insufficient memory to set the development environment\"", ""},
      {LOG_SET_DEVELOPMENT_ENVIRONMENT, 6, 0, "", "ErrorReason=\"Development environments are not supported by the server\"", ""},
      {LOG_ADD_OUTPUT, 1, 0, "", "ErrorReason=\"Job specified in the add output request was invalid\"", "    <qn:OutputError error=\"invalid job\"/>\n"},
      {LOG_ADD_OUTPUT, 2, 0, "", "ErrorReason=\"An add output request was corrupt\"", "    <qn:OutputError error=\"invalid request format\"/>\n"},
      {LOG_ADD_OUTPUT, 3, 0, "", "ErrorReason=\"An add output request was made while the connection status was incorrect\"", "    <qn:OutputError error=\"invalid status\"/>\n"},
      {LOG_ADD_OUTPUT, 4, 0, "", "ErrorReason=\"Insufficient memory on the machine to add output\"", "    <qn:OutputError error=\"insufficient memory\"/>\n"},
      {LOG_ADD_OUTPUT, 5, 0, "", "ErrorReason=\"Output was added while output was being transferred\"", "    <qn:OutputError error=\"output in progress\"/>\n"},
      {LOG_ADD_OUTPUT, 6, 0, "x.o", "ErrorReason=\"An output file was missing\"", "    <qn:OutputError error=\"missing file\">x.o</qn:OutputError>\n"},
      {LOG_ADD_OUTPUT, 7, 0, "../x", "ErrorReason=\"An output path was unacceptable to the machine\"", "    <qn:OutputError error=\"invalid path\">../x</qn:OutputError>\n"},
      {LOG_ADD_OUTPUT, 8, 0, "disk <full>", "ErrorReason=\"An error occurred adding output\"", "    <qn:OutputError error=\"disk &lt;full&gt;\"/>\n"},
      {LOG_RESET_OUTPUT, 1, 0, "", "ErrorReason=\"The job specified when resetting output was invalid\"", "    <qn:OutputResetError error=\"invalid job\"/>  </qn:job>"},
      {LOG_RESET_OUTPUT, 2, 0, "", "ErrorReason=\"A reset output request was corrupt\"", "<qn:OutputResetError error=\"invalid request format\"/>"},
      {LOG_RESET_OUTPUT, 3, 0, "", "ErrorReason=\"A reset output request was made while the connection status was incorrect\"", "<qn:OutputResetError error=\"invalid status\"/>"},
      {LOG_RESET_OUTPUT, 4, 0, "", "ErrorReason=\"Output was reset while output was being transferred\"", "<qn:OutputResetError error=\"output in request\"/>"},
      {LOG_OUTPUT_TRANSFER, 2, 0, "", "ErrorReason=\"The job specified when transferring output was invalid\"", "    <qn:OutputDownloadError error=\"invalid job\"/>  </qn:job>"},
      {LOG_OUTPUT_TRANSFER, 3, 0, "", "ErrorReason=\"A request to transfer output was corrupt\"", "<qn:OutputDownloadError error=\"invalid request format\"/>"},
      {LOG_OUTPUT_TRANSFER, 4, 0, "", "ErrorReason=\"An output transfer request was made while the connection status was incorrect\"", "<qn:OutputDownloadError error=\"invalid status\"/>"},
      {LOG_OUTPUT_TRANSFER, 5, 0, "gone", "ErrorReason=\"An error occurred transferring output\"", "<qn:OutputDownloadError error=\"gone\"/>"},
      {LOG_INPUT_TRANSFER, 1, 0, "", "ErrorReason=\"Input transfer specified an invalid job to builder\"", ""},
      {LOG_INPUT_TRANSFER, 2, 0, "", "ErrorReason=\"Input transfer attempted to builder after a step started\"", ""},
      {LOG_INPUT_TRANSFER, 3, 0, "", "ErrorReason=\"Insufficient memory on builder to complete the input transfer\"", ""},
      {LOG_INPUT_TRANSFER, 4, 28, "", "ErrorCode=\"28\" ErrorReason=\"Cannot set file times while transferring input on builder\"", ""},
      {LOG_INPUT_TRANSFER, 5, 28, "disk full", "ErrorCode=\"28\" ErrorReason=\"Cannot transfer input to builder, error disk full\"", ""},
      {LOG_EXECUTE, 1, 0, "", "", "<qn:command executable=\"cc\" ErrorMessage=\"Invalid job ID specified while attempting to execute a process\">\n"},
      {LOG_EXECUTE, 2, 0, "", "", "ErrorMessage=\"Cannot execute a process before a step has started\">"},
      {LOG_EXECUTE, 3, 0, "", "", "ErrorMessage=\"Corrupt request when attempting to execute a process\">"},
      {LOG_EXECUTE, 4, 0, "", "", "ErrorMessage=\"Insufficient memory when attempting to execute a process\">"},
      {LOG_EXECUTE, 5, 0, "", "", "ErrorMessage=\"Process already running when attempting to execute a process\">"},
      {LOG_EXECUTE, 6, 2, "no such file", "", "<qn:command executable=\"cc\" ErrorMessage=\"no such file\" ErrorCode=\"2\">\n"},
      {LOG_EXECUTE, 7, 0, "", "", "ErrorMessage=\"Executable specified by an environment variable that is not set\">"},
      {LOG_EXECUTE, 8, 0, "", "", "ErrorMessage=\"An attempt to execute a process was made while a process setup is in progress\">"},
      {LOG_EXECUTE, 9, 0, "", "", "ErrorMessage=\"An attempt to execute a process was made while an output transfer is in progress\">"},
  };
  // Each case uses its own log with job 7 started at T0 and ended one second later, which gives
  // RunningTime 1.0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " status " + std::to_string(c.status));
    TestLog log("builder", 3);
    log.direct().record(start(7, "job", {T0, 0}));
    // Execute records come from their own helper with the executable "cc" and no parameters.
    LogRecord r = c.kind == LOG_EXECUTE ? execute(7, "cc", {}) : job_record(c.kind, 7, c.status);
    r.status = c.status;
    r.error_code = c.code;
    r.error_text = c.text;
    // The name shows up after the error attributes, as DevelopmentEnvironment, even though the
    // request failed.
    if (c.kind == LOG_SET_DEVELOPMENT_ENVIRONMENT) r.name = "gcc";
    // Two names that a failure without KEEP should cut back.
    if (c.kind == LOG_ADD_OUTPUT) r.outputs = {"a.o", "b.o"};
    log.record(r).record(end_job(7, {T0 + 1, 0}));
    std::string document = body(generate({&log}));
    // A case without attributes adds nothing, not even a space.
    std::string attributes = c.attributes.empty() ? "" : " " + c.attributes;
    if (c.kind == LOG_SET_DEVELOPMENT_ENVIRONMENT) attributes += " DevelopmentEnvironment=\"gcc\"";
    std::string tag = "  <qn:job name=\"job\" machine=\"builder\" PathID=\"3\" status=\"failed\" "
                      "StartTime=\"2023-11-14T22:13:20.0-00:00\" RunningTime=\"1.0\" "
                      "concurrency=\"medium\"" + attributes + ">\n";
    EXPECT_NE(document.find(tag), std::string::npos) << document;
    EXPECT_NE(document.find(c.element), std::string::npos) << document;
    // A failed add-output record leaves none of its names.
    if (c.kind == LOG_ADD_OUTPUT) {
      EXPECT_EQ(document.find("<qn:output>"), std::string::npos);
    }
  }
}

// A failed start becomes an empty job element inside the machine element, after the hop that the
// start tag ends.
TEST_F(BuildLogTest, FailedStartsStandInTheMachineElement) {
  const std::vector<std::string> texts = {
      "Cannot allocate a job for the connection",
      "Job ID already allocated for the connection",
      "Cannot allocate an environment block for the job",
      "Cannot get current time at job start",
      "Cannot create work area for the job",
      "Cannot open work area for the job",
      "Corrupt request allocating a job",
  };
  // Covers failure statuses 1 to 7; status 8 defers rather than fails.
  for (uint32_t status = 1; status <= 7; ++status) {
    TestLog log("builder", 3);
    // The name's angle brackets must come out escaped, and 5 ns must appear in StartTime's
    // fraction.
    LogRecord failed = start(9, "j<1>", {T0, 5}, status);
    failed.error_code = 13;
    log.direct().record(failed);
    // The error code 13 is written only for statuses 4 to 6.
    std::string code = status >= 4 && status <= 6 ? " ErrorCode=\"13\"" : "";
    EXPECT_EQ(body(generate({&log})),
              "  <qn:machine name=\"builder\" PathID=\"3\">\n"
              "    <qn:hop url=\"qn://builder\" to=\"127.0.0.1:5017\"/>\n"
              "  <qn:job name=\"j&lt;1&gt;\" machine=\"builder\" PathID=\"3\" status=\"error\" "
              "StartTime=\"2023-11-14T22:13:20.000000005-00:00\" duration=\"0.0\" ErrorReason=\"" +
                  texts[status - 1] + "\"" + code + "/>\n"
              "  </qn:machine>\n"
              "</qn:BuildLog>\n");
  }
}

// The end record's flags and status decide the job's status; the running time is 2.5 s in every
// case.
TEST_F(BuildLogTest, EndStatusesAndFailedFlag) {
  struct Case {
    uint32_t end_status;
    uint32_t flags;
    std::string tail;
  };
  // The first case sets a flag bit other than LOG_JOB_FAILED_FLAG, and the job still succeeds. End
  // statuses 1 and 2 give "error" with a reason.
  const std::vector<Case> cases = {
      {0, 0x8000, "status=\"succeeded\" StartTime=\"2023-11-14T22:13:20.0-00:00\" RunningTime=\"2.5\" concurrency=\"medium\">"},
      {0, LOG_JOB_FAILED_FLAG, "status=\"failed\" StartTime=\"2023-11-14T22:13:20.0-00:00\" RunningTime=\"2.5\" concurrency=\"medium\">"},
      {1, 0, "status=\"error\" StartTime=\"2023-11-14T22:13:20.0-00:00\" RunningTime=\"2.5\" concurrency=\"medium\" ErrorReason=\"Job ID passed to end job is invalid\">"},
      {2, 0, "status=\"error\" StartTime=\"2023-11-14T22:13:20.0-00:00\" RunningTime=\"2.5\" concurrency=\"medium\" ErrorReason=\"End job request was corrupt\">"},
  };
  for (const Case& c : cases) {
    TestLog log("builder", 3);
    log.direct().record(start(7, "job", {T0, 0})).record(end_job(7, {T0 + 2, 500000000}, c.flags, c.end_status));
    std::string document = body(generate({&log}));
    EXPECT_NE(document.find("PathID=\"3\" " + c.tail), std::string::npos) << document;
  }
}

// Each factor gets its own job, with IDs 1 to 6 and start times one second apart.
TEST_F(BuildLogTest, ConcurrencyWords) {
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0, "minimum"}, {1, "maximum"}, {10, "high"}, {25, "medium"}, {128, "low"}, {7, "unknown"}};
  TestLog log("builder", 3);
  log.direct();
  for (size_t i = 0; i < cases.size(); ++i) {
    log.record(start(static_cast<uint8_t>(i + 1), "j" + std::to_string(i), {T0 + static_cast<uint32_t>(i), 0}, 0, cases[i].first));
  }
  std::string document = body(generate({&log}));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(document.find("name=\"j" + std::to_string(i) + "\"") , std::string::npos);
    EXPECT_NE(document.find("concurrency=\"" + cases[i].second + "\""), std::string::npos) << cases[i].second;
  }
}

// Deferral at T0 + 10 with factor 10, start at T0 + 12.5 with factor 25, end at T0 + 13. DelayTime
// is 12.5 - 10 = 2.5 and RunningTime is 13 - 12.5 = 0.5. The word "high" comes from the deferred
// record's factor.
TEST_F(BuildLogTest, DeferredJobGetsItsDelayAndContinues) {
  TestLog log("builder", 3);
  log.direct();
  log.record(start(4, "late", {T0 + 10, 0}, 8, 10));
  log.record(start(4, "late", {T0 + 12, 500000000}, 0, 25));
  log.record(end_job(4, {T0 + 13, 0}));
  std::string document = body(generate({&log}));
  EXPECT_NE(document.find("  <qn:job name=\"late\" machine=\"builder\" PathID=\"3\" status=\"succeeded\" "
                          "StartTime=\"2023-11-14T22:13:32.5-00:00\" RunningTime=\"0.5\" "
                          "concurrency=\"high\" DelayTime=\"2.5\">\n  </qn:job>\n"),
            std::string::npos)
      << document;
  // The start continues the deferred job instead of adding a second element.
  EXPECT_EQ(count(document, "<qn:job "), 1u);
}

// A job that was only deferred never starts, so it has no element.
TEST_F(BuildLogTest, OnlyDeferredJobIsNotWritten) {
  TestLog log("builder", 3);
  log.direct().record(start(4, "never", {T0, 0}, 8));
  EXPECT_EQ(count(generate({&log}), "<qn:job"), 0u);
}

// Jobs of two connections come after both machine elements, merged by start time; equal
// start times keep the order of the connections.
TEST_F(BuildLogTest, JobsInGlobalStartOrder) {
  // Expected order by time: a (T0), early (T0 + 500 ns), b (T0 + 1), then c and d (both T0 + 2,
  // first connection first), then e.
  TestLog first("one", 1);
  TestLog second("two", 2);
  first.direct();
  second.direct();
  first.record(start(1, "a", {T0, 0})).record(start(2, "c", {T0 + 2, 0}));
  second.record(start(1, "b", {T0 + 1, 0})).record(start(2, "d", {T0 + 2, 0}));
  first.record(start(3, "e", {T0 + 3, 0}));
  // A start written later but stamped earlier takes its place by time.
  second.record(start(3, "early", {T0, 500}));
  std::string document = body(generate({&first, &second}));
  std::vector<std::string> names;
  std::regex job("<qn:job name=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(document.begin(), document.end(), job);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "early", "b", "c", "d", "e"}));
  // Every machine element closes before the first job element.
  EXPECT_LT(document.rfind("</qn:machine>"), document.find("<qn:job"));
}

// With no end record the job keeps a zero running time and no failure. finish_entry closes the
// command with the output so far.
TEST_F(BuildLogTest, JobWithoutEndRecord) {
  TestLog log("builder", 3);
  log.direct().record(start(7, "open", {T0, 0}));
  LogRecord command = execute(7, "make", {});
  log.record(command).record(poll({item(POLL_STDOUT, 7, 10, 0, "partial")}));
  std::string document = body(generate({&log}));
  // Without an end record nothing sets a failure, so the status stays succeeded.
  EXPECT_NE(document.find("status=\"succeeded\" StartTime=\"2023-11-14T22:13:20.0-00:00\" "
                          "RunningTime=\"0.0\""),
            std::string::npos)
      << document;
  // The command is closed, with the output that came.
  EXPECT_NE(document.find("    <qn:command executable=\"make\">\n      <qn:out offset=\"0\" "
                          "xml:space=\"preserve\"><qn:elapsed offset=\"0\" "
                          "seconds=\"0.00000001\"/>partial</qn:out>\n    </qn:command>\n"),
            std::string::npos)
      << document;
}

// A reset before the failed add-output sets KEEP, so both names stay. Without it, both are cut
// back. The error element appears once either way.
TEST_F(BuildLogTest, AddOutputFailureCutsBackUnlessReset) {
  for (bool reset : {false, true}) {
    TestLog log("builder", 3);
    log.direct().record(start(7, "job", {T0, 0}));
    if (reset) log.record(job_record(LOG_RESET_OUTPUT, 7));
    LogRecord add = job_record(LOG_ADD_OUTPUT, 7, 1);
    add.outputs = {"a.o", "b.o"};
    log.record(add);
    std::string document = body(generate({&log}));
    EXPECT_EQ(count(document, "<qn:output>"), reset ? 2u : 0u) << document;
    EXPECT_EQ(count(document, "<qn:OutputError error=\"invalid job\"/>"), 1u);
  }
}

// keep on the failing record itself preserves the names written before the failure. Status 6 puts
// the missing file's name in the error element's content.
TEST_F(BuildLogTest, KeepMarkKeepsTheNamesBeforeIt) {
  TestLog log("builder", 3);
  log.direct().record(start(7, "job", {T0, 0}));
  LogRecord add = job_record(LOG_ADD_OUTPUT, 7, 6);
  add.outputs = {"a.o"};
  add.keep = true;
  add.error_text = "b.o";
  log.record(add);
  std::string document = body(generate({&log}));
  EXPECT_NE(document.find("    <qn:output>a.o</qn:output>\n    <qn:OutputError error=\"missing "
                          "file\">b.o</qn:OutputError>\n"),
            std::string::npos)
      << document;
}

// The failed start's element must follow the direct hop's tag, which is closed with "/>".
TEST_F(BuildLogTest, StartFailureAfterHopEndsTheHopStartTag) {
  TestLog log("builder", 3);
  log.direct().record(start(1, "bad", {T0, 0}, 1));
  std::string document = body(generate({&log}));
  EXPECT_NE(document.find("to=\"127.0.0.1:5017\"/>\n  <qn:job name=\"bad\""), std::string::npos)
      << document;
}

// One open SSH hop, one hop for each failing status, and a direct hop whose address cannot be
// resolved.
TEST_F(BuildLogTest, HopKinds) {
  TestLog log("builder", 3);
  log.direct();
  LogRecord hop;
  hop.kind = LOG_HOP;
  hop.name = "qni://agent";
  hop.status = HOP_SSH;
  hop.address = std::string(16, '\0');
  // The address is not IPv4, so the to attribute separates host and port with "#".
  hop.address[0] = 10;  // AF_INET6
  hop.address[3] = 0x50;
  hop.address += std::string(12, '\0');
  hop.address[8 + 15] = 1;  // ::1 port 80
  hop.command_line = "ssh -L \"x\" host";
  // Counts the command line's terminating byte as well.
  hop.command_line_length = static_cast<uint32_t>(hop.command_line.size() + 1);
  log.record(hop);
  for (uint32_t type : {HOP_URL_REFUSED, HOP_CORRUPT_REQUEST, HOP_PROTOCOL_ERROR, HOP_NOT_PREPARED}) {
    LogRecord r;
    r.kind = LOG_HOP;
    r.name = "qni://x";
    r.status = type;
    r.time = {T0, 0};
    // HOP_NOT_PREPARED falls to the default case, which reports the record's own code and text.
    if (type == HOP_NOT_PREPARED) {
      r.error_code = 111;
      r.error_text = "refused";
    }
    log.record(r);
  }
  LogRecord unknown = hop;
  unknown.status = HOP_DIRECT;
  // Four bytes do not resolve, so the to attribute reads "unknown".
  unknown.address = std::string(4, '\x7f');
  log.record(unknown);
  std::string t = "time=\"2023-11-14T22:13:20.0-00:00\"";
  EXPECT_EQ(body(generate({&log})),
            "  <qn:machine name=\"builder\" PathID=\"3\">\n"
            "    <qn:hop url=\"qn://builder\" to=\"127.0.0.1:5017\"/>\n"
            "    <qn:hop url=\"qni://agent\" to=\"::1#80\" SshCommandLine=\"ssh -L &quot;x&quot; host\"/>\n"
            "    <qn:hop url=\"qni://x\">\n      <qn:error xml:space=\"preserve\" type=\"connection\" " + t +
            ">The URL is invalid for the tunnel</qn:error>\n    </qn:hop>\n"
            "    <qn:hop url=\"qni://x\">\n      <qn:error xml:space=\"preserve\" type=\"protocol\" " + t +
            ">A corrupt tunnel request was made</qn:error>\n    </qn:hop>\n"
            "    <qn:hop url=\"qni://x\">\n      <qn:error xml:space=\"preserve\" type=\"protocol\" " + t +
            "/>\n    </qn:hop>\n"
            "    <qn:hop url=\"qni://x\">\n      <qn:error xml:space=\"preserve\" type=\"connection\" " + t +
            " code=\"111\">refused</qn:error>\n    </qn:hop>\n"
            "    <qn:hop url=\"qni://agent\" to=\"unknown\"/>\n"
            "  </qn:machine>\n"
            "</qn:BuildLog>\n");
}

// A connection marker after the direct hop ends that hop's open start tag with ">" and adds the
// error child. The code attribute appears only for the nonzero 104.
TEST_F(BuildLogTest, ConnectionMarkersEndTheHop) {
  for (uint8_t code : {MARKER_PROTOCOL_ERROR, MARKER_CONNECTION_ERROR}) {
    TestLog log("builder", 3);
    log.direct().marker(code, {T0, 0}, code == MARKER_CONNECTION_ERROR ? 104 : 0, "reset by peer");
    std::string type = code == MARKER_PROTOCOL_ERROR ? "protocol" : "connection";
    std::string error_code = code == MARKER_CONNECTION_ERROR ? " code=\"104\"" : "";
    EXPECT_EQ(body(generate({&log})),
              "  <qn:machine name=\"builder\" PathID=\"3\">\n"
              "    <qn:hop url=\"qn://builder\" to=\"127.0.0.1:5017\">\n"
              "      <qn:error xml:space=\"preserve\" type=\"" + type +
                  "\" time=\"2023-11-14T22:13:20.0-00:00\"" + error_code +
                  ">reset by peer</qn:error>\n"
              "    </qn:hop>\n"
              "  </qn:machine>\n"
              "</qn:BuildLog>\n");
  }
}

// Markers 254 and 255 and version records with no hop start tag open get a hop element of
// their own instead of a stray ">" or bare attributes.
TEST_F(BuildLogTest, MarkersAndVersionsWithoutAnOpenHop) {
  // The first version joins the direct hop. The second opens a bare hop, which the connection
  // error then closes. The protocol marker finds no hop open and makes its own. The last version
  // opens a hop that finish_entry ends with "/>".
  TestLog log("builder", 3);
  log.direct();
  LogRecord version;
  version.kind = LOG_VERSION;
  version.major = 1, version.minor = 2, version.build = 3, version.patch = 4;
  log.record(version).record(version);  // the second needs a hop of its own
  log.marker(MARKER_CONNECTION_ERROR, {T0, 0}, 0, "first");
  log.marker(MARKER_PROTOCOL_ERROR, {T0, 0}, 0, "");
  log.record(version);
  std::string t = "time=\"2023-11-14T22:13:20.0-00:00\"";
  EXPECT_EQ(body(generate({&log})),
            "  <qn:machine name=\"builder\" PathID=\"3\">\n"
            "    <qn:hop url=\"qn://builder\" to=\"127.0.0.1:5017\" MajorVersion=\"1\" "
            "MinorVersion=\"2\" build=\"3\" patch=\"4\"/>\n"
            "    <qn:hop MajorVersion=\"1\" MinorVersion=\"2\" build=\"3\" patch=\"4\">\n"
            "      <qn:error xml:space=\"preserve\" type=\"connection\" " + t + ">first</qn:error>\n"
            "    </qn:hop>\n"
            "    <qn:hop>\n"
            "      <qn:error xml:space=\"preserve\" type=\"protocol\" " + t + "/>\n"
            "    </qn:hop>\n"
            "    <qn:hop MajorVersion=\"1\" MinorVersion=\"2\" build=\"3\" patch=\"4\"/>\n"
            "  </qn:machine>\n"
            "</qn:BuildLog>\n");
}

// The same flags and directory give identical documents in the narrow and wide encodings.
TEST_F(BuildLogTest, ExecuteFlagsAreTheSameNarrowAndWide) {
  std::string narrow_body;
  for (bool wide : {false, true}) {
    TestLog log("builder", 3, wide);
    log.direct().record(start(7, "job", {T0, 0}));
    LogRecord command = execute(7, "cc", {"p1", "p2", "p3", "p4"}, wide);
    command.directory = log_text("src/\xC3\xA9", text_encoding(wide));
    command.argument_mode = 1;
    // Bits 1 and 3 mark arguments 1 and 3, which are p1 and p3.
    command.argument_flags = {0x0A};  // parameters 1 and 3
    log.record(command);
    std::string document = body(generate({&log}));
    EXPECT_NE(document.find("    <qn:command directory=\"src/\xC3\xA9\" executable=\"cc\">\n"
                            "      <qn:parameter xml:space=\"preserve\" environment=\"p1\"/>\n"
                            "      <qn:parameter xml:space=\"preserve\" value=\"p2\"/>\n"
                            "      <qn:parameter xml:space=\"preserve\" environment=\"p3\"/>\n"
                            "      <qn:parameter xml:space=\"preserve\" value=\"p4\"/>\n"
                            "    </qn:command>\n"),
              std::string::npos)
        << document;
    // The narrow pass runs first, so its document is ready to compare with the wide one.
    if (!wide) narrow_body = document;
    else EXPECT_EQ(document, narrow_body);
  }
  TestLog log("builder", 3);
  log.direct().record(start(7, "job", {T0, 0}));
  LogRecord command = execute(7, "CC", {});
  command.argument_mode = 1;
  // Bit 0 marks the executable, which then takes the ExecutableFromEnvironment attribute.
  command.argument_flags = {0x01};
  log.record(command);
  EXPECT_NE(generate({&log}).find("<qn:command ExecutableFromEnvironment=\"CC\">"), std::string::npos);
}

// Idle and load-report items leave no trace. A throttle mark precedes the first data. Byte 1
// becomes a CodePoint element. The end item's mark reads offset 3, after "x\x01y". Process ends
// follow the out element. The empty stderr end still writes its throttle mark and an EOF mark.
TEST_F(BuildLogTest, PollItems) {
  TestLog log("builder", 3);
  log.direct().record(start(7, "job", {T0, 0})).record(execute(7, "run", {}));
  log.record(poll({item(POLL_IDLE, 0), item(POLL_LOAD_REPORT, 0, 0, 9),
                   item(POLL_STDOUT_THROTTLED, 7, 3000000000),
                   item(POLL_STDOUT, 7, 1, 0, "x\x01y"),
                   item(POLL_STDERR_THROTTLED, 7, 250000000),
                   item(POLL_SIGNALLED, 7, 5, 9), item(POLL_STARTUP_FAILED, 7, 5, 2),
                   item(POLL_CLOCK_ERROR, 7, 5, 3), item(POLL_CHILD_COMM_ERROR, 7, 5, 4),
                   item(POLL_CHILD_REQUEST_ERROR, 7, 5, 5, std::string("a\0<b>", 5)),
                   item(POLL_TERMINATE_FAILURE, 7, 5, 6, "t"),
                   item(POLL_STATUS_CHECK_FAILURE, 7, 5, 7, "s"),
                   item(POLL_STDOUT_END, 7, 2, 0, "z\n"), item(POLL_STDERR_END, 7, 2, 0, "")}));
  std::string document = body(generate({&log}));
  // StartupFailed names its value ErrorCode; items from ChildRequestError on add a message. The
  // NUL byte in that message is replaced and "<b>" is escaped.
  EXPECT_NE(document.find(
                "    <qn:command executable=\"run\">\n"
                "      <qn:out offset=\"0\" EOL=\"NL\" xml:space=\"preserve\"><qn:throttle "
                "ThrottleOnElapsed=\"3.0\"/><qn:elapsed offset=\"0\" seconds=\"0.000000001\"/>x"
                "<qn:CodePoint value=\"1\"/>y<qn:elapsed EOF=\"true\" offset=\"3\" "
                "seconds=\"0.000000002\"/>z</qn:out>\n"
                "      <qn:signal value=\"9\" elapsed=\"0.000000005\"/>\n"
                "      <qn:StartupFailed ErrorCode=\"2\" elapsed=\"0.000000005\"/>\n"
                "      <qn:ClockError value=\"3\" elapsed=\"0.000000005\"/>\n"
                "      <qn:ChildCommError value=\"4\" elapsed=\"0.000000005\"/>\n"
                "      <qn:ChildRequestError value=\"5\" elapsed=\"0.000000005\" "
                "message=\"a\xEF\xBF\xBD&lt;b&gt;\"/>\n"
                "      <qn:TerminateFailure value=\"6\" elapsed=\"0.000000005\" message=\"t\"/>\n"
                "      <qn:StatusCheckFailure value=\"7\" elapsed=\"0.000000005\" message=\"s\"/>\n"
                "      <qn:err offset=\"0\" xml:space=\"preserve\"><qn:throttle "
                "ThrottleOnElapsed=\"0.25\"/><qn:elapsed EOF=\"true\" offset=\"0\" "
                "seconds=\"0.000000002\"/></qn:err>\n"
                "    </qn:command>\n"),
            std::string::npos)
      << document;
}

// m1's open command is flushed before the ClientOutputError elements. Each RunningTime is the
// marker's offset from the shared T0 start. A zero code is omitted, and the plain job failure m4
// gets no ErrorPath.
TEST_F(BuildLogTest, JobMarkers) {
  TestLog log("builder", 3);
  log.direct();
  for (uint8_t id = 1; id <= 4; ++id) log.record(start(id, "m" + std::to_string(id), {T0, 0}));
  log.record(execute(1, "cc", {}));
  LogRecord m249 = job_marker(MARKER_OUTPUT_ARCHIVE_FAILED, 1, {T0 + 4, 0}, 22, "bad archive");
  m249.details = {"bad header", "at <512>"};
  m249.path = "out/a.o";
  // An input archive failure writes its details and then its message as separate elements.
  LogRecord m250 = job_marker(MARKER_INPUT_ARCHIVE_FAILED, 2, {T0 + 1, 0}, 2, "cannot read");
  m250.details = {"x.c"};
  m250.message = "No such file";
  LogRecord m251 = job_marker(MARKER_JOB_PATH_FAILED, 3, {T0 + 2, 0}, 13, "denied");
  m251.path = "/no/such";
  LogRecord m252 = job_marker(MARKER_JOB_FAILED, 4, {T0 + 3, 0}, 0, "aborted");
  log.record(m249).record(m250).record(m251).record(m252);
  std::string document = body(generate({&log}));
  std::string time = "StartTime=\"2023-11-14T22:13:20.0-00:00\"";
  EXPECT_NE(document.find("<qn:job name=\"m1\" machine=\"builder\" PathID=\"3\" status=\"failed\" " +
                          time + " RunningTime=\"4.0\" concurrency=\"medium\" ErrorCode=\"22\" "
                          "ErrorReason=\"bad archive\" ErrorPath=\"out/a.o\">\n"
                          "    <qn:command executable=\"cc\">\n    </qn:command>\n"
                          "    <qn:ClientOutputError>bad header</qn:ClientOutputError>\n"
                          "    <qn:ClientOutputError>at &lt;512&gt;</qn:ClientOutputError>\n"
                          "  </qn:job>\n"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("<qn:job name=\"m2\" machine=\"builder\" PathID=\"3\" status=\"failed\" " +
                          time + " RunningTime=\"1.0\" concurrency=\"medium\" ErrorCode=\"2\" "
                          "ErrorReason=\"cannot read\">\n"
                          "    <qn:ClientInputError>x.c</qn:ClientInputError>\n"
                          "    <qn:ClientInputErrorMessage>No such file</qn:ClientInputErrorMessage>\n"
                          "  </qn:job>\n"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("<qn:job name=\"m3\" machine=\"builder\" PathID=\"3\" status=\"failed\" " +
                          time + " RunningTime=\"2.0\" concurrency=\"medium\" ErrorCode=\"13\" "
                          "ErrorReason=\"denied\" ErrorPath=\"/no/such\">\n  </qn:job>\n"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("<qn:job name=\"m4\" machine=\"builder\" PathID=\"3\" status=\"failed\" " +
                          time + " RunningTime=\"3.0\" concurrency=\"medium\" "
                          "ErrorReason=\"aborted\">\n  </qn:job>\n"),
            std::string::npos)
      << document;
}

// A failure marker for a job that never got an ID makes a job element of its own.
TEST_F(BuildLogTest, MarkerForJobWithoutId) {
  // A marker without an ID starts a new job at the marker's time. That job has "unknown"
  // concurrency, the log's machine name and no place in the job table.
  TestLog log("builder", 3);
  log.direct().record(start(1, "ran", {T0, 0})).record(end_job(1, {T0 + 1, 0}));
  LogRecord unnamed = job_marker(MARKER_JOB_FAILED, NO_JOB_ID, {T0 + 5, 0}, 0,
                                 "Cannot connect to builder");
  unnamed.job_name = "waiting";
  log.record(unnamed);
  LogRecord input = job_marker(MARKER_INPUT_ARCHIVE_FAILED, NO_JOB_ID, {T0 + 6, 0}, 2, "no input");
  input.job_name = "other";
  input.details = {"a.c"};
  input.message = "gone";
  log.record(input);
  std::string document = body(generate({&log}));
  EXPECT_NE(document.find("  <qn:job name=\"waiting\" machine=\"builder\" PathID=\"3\" "
                          "status=\"failed\" StartTime=\"2023-11-14T22:13:25.0-00:00\" "
                          "RunningTime=\"0.0\" concurrency=\"unknown\" "
                          "ErrorReason=\"Cannot connect to builder\">\n  </qn:job>\n"),
            std::string::npos)
      << document;
  EXPECT_NE(document.find("  <qn:job name=\"other\" machine=\"builder\" PathID=\"3\" "
                          "status=\"failed\" StartTime=\"2023-11-14T22:13:26.0-00:00\" "
                          "RunningTime=\"0.0\" concurrency=\"unknown\" ErrorCode=\"2\" "
                          "ErrorReason=\"no input\">\n"
                          "    <qn:ClientInputError>a.c</qn:ClientInputError>\n"
                          "    <qn:ClientInputErrorMessage>gone</qn:ClientInputErrorMessage>\n"
                          "  </qn:job>\n"),
            std::string::npos)
      << document;
  // One job that ran, plus one job for each marker without an ID.
  EXPECT_EQ(count(document, "<qn:job "), 3u);
}

// A failure marker for a job that was deferred and never started still reports the job.
TEST_F(BuildLogTest, MarkerForDeferredJob) {
  // The marker starts the deferred job at T0 + 2: DelayTime 2.0 and RunningTime 0.0.
  TestLog log("builder", 3);
  log.direct().record(start(5, "deferred", {T0, 0}, 8));
  log.record(job_marker(MARKER_JOB_FAILED, 5, {T0 + 2, 0}, 0, "aborted"));
  std::string document = body(generate({&log}));
  EXPECT_NE(document.find("<qn:job name=\"deferred\" machine=\"builder\" PathID=\"3\" "
                          "status=\"failed\" StartTime=\"2023-11-14T22:13:22.0-00:00\" "
                          "RunningTime=\"0.0\" concurrency=\"medium\" DelayTime=\"2.0\" "
                          "ErrorReason=\"aborted\">"),
            std::string::npos)
      << document;
}

// An ID handed out again after its job ended begins a new job; neither job loses content.
TEST_F(BuildLogTest, ReusedJobIdBeginsANewJob) {
  // The second start of ID 9 finds the first job already started, so it begins a new job. The
  // first keeps its command and output. The second's RunningTime is 3.0: the end at T0 + 5
  // overrides the marker's 2.0, measured from the start at T0 + 2.
  TestLog log("builder", 3);
  log.direct();
  log.record(start(9, "first", {T0, 0})).record(execute(9, "one", {}));
  log.record(poll({item(POLL_STDOUT_END, 9, 1, 0, "1\n")})).record(end_job(9, {T0 + 1, 0}));
  log.record(start(9, "second", {T0 + 2, 0})).record(execute(9, "two", {}));
  log.record(poll({item(POLL_STDOUT_END, 9, 1, 0, "2\n")}));
  log.record(job_marker(MARKER_JOB_FAILED, 9, {T0 + 4, 0}, 0, "failed late"));
  log.record(end_job(9, {T0 + 5, 0}));
  std::string document = body(generate({&log}));
  size_t first = document.find("<qn:job name=\"first\"");
  size_t second = document.find("<qn:job name=\"second\"");
  ASSERT_NE(first, std::string::npos) << document;
  ASSERT_NE(second, std::string::npos) << document;
  // Everything from the first job's tag up to the second job's tag belongs to the first job.
  std::string first_job = document.substr(first, second - first);
  std::string second_job = document.substr(second);
  EXPECT_NE(first_job.find("status=\"succeeded\""), std::string::npos);
  EXPECT_NE(first_job.find("executable=\"one\""), std::string::npos);
  EXPECT_NE(first_job.find(">1</qn:out>"), std::string::npos);
  EXPECT_EQ(first_job.find("two"), std::string::npos);
  EXPECT_NE(second_job.find("status=\"failed\""), std::string::npos);
  EXPECT_NE(second_job.find("RunningTime=\"3.0\""), std::string::npos);
  EXPECT_NE(second_job.find(">2</qn:out>"), std::string::npos);
  EXPECT_EQ(second_job.find("one"), std::string::npos);
}

// 300 jobs on one connection, IDs handed out in turn, with a budget that keeps only a few
// jobs' files open: 300 distinct job elements, each with its own output.
TEST_F(BuildLogTest, ThreeHundredJobsOnOneConnection) {
  // IDs run through 1 to 254, so job 254 reuses ID 1. Each job's output arrives only after the
  // next job has started. generate gets 3 as its second argument, so files must close and reopen.
  TestLog log("builder", 3);
  log.direct();
  for (int j = 0; j < 300; ++j) {
    uint8_t id = static_cast<uint8_t>(j % 254 + 1);
    log.record(start(id, "job" + std::to_string(j), {T0 + static_cast<uint32_t>(j), 0}));
    log.record(execute(id, "cc", {std::to_string(j)}));
    // Interleave with the previous job so that files are closed and reopened.
    if (j > 0) {
      uint8_t previous = static_cast<uint8_t>((j - 1) % 254 + 1);
      log.record(poll({item(POLL_STDOUT_END, previous, 1, 0, "out" + std::to_string(j - 1) + "\n"),
                       item(POLL_RETURNED, previous, 2, 0)}));
      log.record(end_job(previous, {T0 + static_cast<uint32_t>(j), 0}));
    }
  }
  // Job 299 uses ID 299 % 254 + 1 = 46.
  const uint8_t last = 299 % 254 + 1;
  log.record(poll({item(POLL_STDOUT_END, last, 1, 0, "out299\n")})).record(end_job(last, {T0 + 400, 0}));
  std::string document = body(generate({&log}, 3));
  EXPECT_EQ(count(document, "<qn:job "), 300u);
  for (int j = 0; j < 300; ++j) {
    std::string n = std::to_string(j);
    size_t at = document.find("<qn:job name=\"job" + n + "\"");
    ASSERT_NE(at, std::string::npos) << n;
    size_t end = document.find("</qn:job>", at);
    std::string job = document.substr(at, end - at);
    // The parameter and the output line must both belong to the job with that number.
    EXPECT_NE(job.find("value=\"" + n + "\""), std::string::npos) << n;
    EXPECT_NE(job.find(">out" + n + "</qn:out>"), std::string::npos) << n;
    EXPECT_EQ(count(job, "<qn:command "), 1u) << n;
  }
  // Every job log and scratch file is gone with the set.
  for (const auto& file : std::filesystem::directory_iterator(temp_files_.dir().path())) {
    if (file.path().filename().string().starts_with("QNLOG")) ADD_FAILURE() << file.path();
  }
}

// Each damaged log must give CORRUPT and exactly one message.
TEST_F(BuildLogTest, CorruptLogStopsTheGeneration) {
  struct Case {
    std::string name;
    std::function<void(TestLog&)> write;
  };
  // Raw bytes that do not form a valid first record, a log with only its header, an end for a job
  // that never started, and a record cut short after a valid one.
  const std::vector<Case> cases = {
      {"unknown first kind", [](TestLog& log) { log.direct().raw("\x04"); }},
      {"header without hop type", [](TestLog&) {}},
      {"unknown job", [](TestLog& log) { log.direct().record(end_job(3, {T0, 0})); }},
      {"record cut short",
       [](TestLog& log) { log.direct().record(start(1, "a", {T0, 0})).raw(std::string("\x05\x01\x00", 3)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log("builder", 3);
    c.write(log);
    // Cleared so that only this case's messages are compared.
    messages_.texts().clear();
    generate({&log}, 100, BuildLogResult::CORRUPT);
    EXPECT_TRUE(corrupt_);
    EXPECT_EQ(messages_.texts(), std::vector<std::string>{"The connection log is corrupt"});
  }
}

// Texts from a machine that XML cannot carry do not break the document.
TEST_F(BuildLogTest, ForeignTextsStayWellFormed) {
  TestLog log("bad\x01name", 3);
  log.direct();
  LogRecord s = start(1, "job\xFF\x02", {T0, 0});
  s.connection_name = "m\x1b";
  log.record(s);
  LogRecord command = execute(1, "cc\x7f", {"\xC3(", "\xED\xA0\x80"});
  command.status = 6;
  command.error_text = "bad\x0b text";
  log.record(command);
  log.record(poll({item(POLL_STDOUT_END, 1, 1, 0, std::string("\x00\xFF\xEF\xBF\xBF\n", 6))}));
  LogRecord transfer = job_record(LOG_OUTPUT_TRANSFER, 1, 5);
  transfer.error_text = "\x10";
  log.record(transfer);
  log.marker(MARKER_CONNECTION_ERROR, {T0, 0}, 0, "\x04 end");
  std::string document = generate({&log});
  EXPECT_NE(document.find("<qn:machine name=\"bad\xEF\xBF\xBDname\""), std::string::npos) << document;
  EXPECT_NE(document.find("<qn:job name=\"job\xEF\xBF\xBD\xEF\xBF\xBD\" machine=\"m\xEF\xBF\xBD\""),
            std::string::npos);
}

// A lone high surrogate is replaced and the following "A" survives; a valid pair becomes a single
// four-byte character.
TEST_F(BuildLogTest, WideTextsWithBrokenSurrogatesStayWellFormed) {
  TestLog log("builder", 3, true);
  log.direct().record(start(1, "job", {T0, 0}));
  LogRecord prefix = job_record(LOG_PREFIX_ENVIRONMENT, 1);
  prefix.name = std::string("\x00\xD8" "A\x00", 4);  // a lone high surrogate, then A
  prefix.value = std::string("\x3D\xD8\x00\xDE", 4);  // U+1F600
  log.record(prefix);
  std::string document = generate({&log});
  EXPECT_NE(document.find("<qn:PrefixEnvironment name=\"\xEF\xBF\xBD" "A\" value=\"\xF0\x9F\x98\x80\"/>"),
            std::string::npos)
      << document;
}

// An existing document is replaced, and nothing is left in the output directory. The umask is set
// to 022 so the resulting mode is known, and restored straight after.
TEST_F(BuildLogTest, ReplacesTheOldDocumentAtomically) {
  test::write_file(out_ / "build_log.xml", "old");
  mode_t previous = umask(022);
  TestLog log("builder", 3);
  log.direct();
  std::string document = generate({&log});
  umask(previous);
  EXPECT_NE(document.find("<qn:machine"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out_.path())) {
    names.push_back(entry.path().filename());
  }
  // The new document has been moved aside to be checked; nothing else was left.
  EXPECT_EQ(names, std::vector<std::string>{});
  // The document moved aside for checking must have mode 0644 under that umask.
  struct stat info {};
  ASSERT_EQ(stat(checked_.back().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The callback must run exactly once for a successful write. The counter is static so the lambda,
// which captures nothing, can reach it.
TEST_F(BuildLogTest, AnnouncesBeforeGenerating) {
  static int announced = 0;
  announced = 0;
  int directory = open(out_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(write_build_log(nullptr, {T0, 0}, directory, [] { ++announced; }),
            BuildLogResult::WRITTEN);
  close(directory);
  EXPECT_EQ(announced, 1);
}

// The directory is removed while its descriptor stays open, so creation fails. The error number is
// part of the message.
TEST_F(BuildLogTest, UnwritableDirectory) {
  int directory = open(out_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::filesystem::remove_all(out_.path());
  EXPECT_EQ(write_build_log(nullptr, {T0, 0}, directory, nullptr), BuildLogResult::NOT_CREATED);
  close(directory);
  EXPECT_EQ(messages_.texts(), std::vector<std::string>{"Cannot create the build log, error 2"});
}

}  // namespace
}  // namespace quorl

namespace quorl {
namespace {

// The Python and XSLT examples of docs/build-log.md, run on a build log with a failed job.
TEST_F(BuildLogTest, DocumentationExamplesListFailedJobs) {
  // The examples are read from the source tree, so the test needs QUORL_SOURCE_DIR.
  const char* source = std::getenv("QUORL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string docs = test::read_file(std::string(source) + "/docs/build-log.md");
  // Yields the text after the line that opens the given fence, up to the next fence, or empty when
  // the opening is not found.
  auto block = [&docs](const std::string& opening) {
    size_t start = docs.find(opening);
    if (start == std::string::npos) return std::string();
    start = docs.find('\n', start) + 1;
    return docs.substr(start, docs.find("```", start) - start);
  };
  std::string python = block("```python");
  std::string xslt = block("```xml\n<xsl:stylesheet");
  ASSERT_FALSE(python.empty());
  ASSERT_FALSE(xslt.empty());
  test::write_file(documents_ / "failed.py", python);
  test::write_file(documents_ / "failed.xsl", xslt);

  // One job that succeeds, one that fails with seven error lines, and one failed by a marker. The
  // listings must name only the failed jobs, the marker's reason in parentheses.
  TestLog log("builder", 3);
  log.direct().record(start(1, "fine", {T0, 0})).record(end_job(1, {T0 + 1, 0}));
  log.record(start(2, "broken", {T0 + 1, 0})).record(execute(2, "cc", {"x.c"}));
  std::string errors;
  for (int i = 1; i <= 7; ++i) errors += "error " + std::to_string(i) + "\n";
  log.record(poll({item(POLL_STDERR_END, 2, 1, 0, errors), item(POLL_RETURNED, 2, 2, 1)}));
  log.record(end_job(2, {T0 + 2, 0}, LOG_JOB_FAILED_FLAG));
  log.record(start(3, "unplaced", {T0 + 3, 0})).record(job_marker(MARKER_JOB_FAILED, 3, {T0 + 3, 0}, 0, "aborted"));
  generate({&log});
  const std::string& document = checked_.back();

  // The example runs with the system Python, and its exact output is compared.
  test::RunResult listed = test::run_program({"/usr/bin/python3", documents_ / "failed.py", document});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "broken on builder: failed\n  failed: cc\n    error 3\n    error 4\n    error 5\n"
            "    error 6\n    error 7\nunplaced on builder: failed (aborted)\n");
  test::RunResult transformed =
      test::run_program({"/usr/bin/xsltproc", documents_ / "failed.xsl", document});
  EXPECT_EQ(transformed.exit_status, 0) << transformed.err;
  EXPECT_EQ(transformed.out, "broken on builder: failed\nunplaced on builder: failed (aborted)\n");
}

}  // namespace
}  // namespace quorl

#include <sys/resource.h>

namespace quorl {
namespace {

// Counts entries in /proc/self/fd. The iterator's own descriptor is counted the same way each
// time, so two counts compare.
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

// A hundred jobs running at once on one connection, under a descriptor limit that only the
// open-file budget keeps the generator within; no descriptor outlives the generation.
TEST_F(BuildLogTest, ManyRunningJobsStayWithinTheBudget) {
  TestLog log("builder", 3);
  log.direct();
  constexpr int JOBS = 100;
  for (int j = 1; j <= JOBS; ++j) {
    log.record(start(static_cast<uint8_t>(j), "j" + std::to_string(j), {T0, static_cast<uint32_t>(j)}));
    log.record(execute(static_cast<uint8_t>(j), "cc", {}));
  }
  for (int round = 0; round < 3; ++round) {
    for (int j = 1; j <= JOBS; ++j) {
      log.record(poll({item(POLL_STDOUT, static_cast<uint8_t>(j), 1, 0, std::to_string(round) + "\n")}));
    }
  }
  for (int j = 1; j <= JOBS; ++j) log.record(end_job(static_cast<uint8_t>(j), {T0 + 1, 0}));
  // Closing the log's file keeps it out of the descriptor counts.
  temp_file_close(log.file());  // as the set would
  const size_t before = open_descriptors();
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit tight = previous;
  tight.rlim_cur = before + 24;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string document = generate({&log}, 12);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &previous), 0);
  // Every descriptor opened during generation must be closed again.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(messages_.texts().empty()) << messages_.texts().front();
  for (int j = 1; j <= JOBS; ++j) {
    size_t at = document.find("<qn:job name=\"j" + std::to_string(j) + "\"");
    ASSERT_NE(at, std::string::npos);
    std::string job = document.substr(at, document.find("</qn:job>", at) - at);
    // A poll's elapsed mark joins the line whose end is still pending.
    EXPECT_NE(job.find("    <qn:command executable=\"cc\">\n"
                       "      <qn:out offset=\"0\" EOL=\"NL\" xml:space=\"preserve\"><qn:elapsed "
                       "offset=\"0\" seconds=\"0.000000001\"/>0<qn:elapsed offset=\"1\" "
                       "seconds=\"0.000000001\"/></qn:out>\n"
                       "      <qn:out offset=\"2\" EOL=\"NL\" xml:space=\"preserve\">1<qn:elapsed "
                       "offset=\"3\" seconds=\"0.000000001\"/></qn:out>\n"
                       "      <qn:out offset=\"4\" EOL=\"NL\" xml:space=\"preserve\">2</qn:out>\n"
                       "    </qn:command>\n"),
              std::string::npos)
        << job;
  }
}

// /dev/full rejects every write, and without buffering the first write fails at once. Generation
// must fail with exactly one message.
TEST_F(BuildLogTest, WriteFailureIsReported) {
  FILE* full = std::fopen("/dev/full", "we");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_FALSE(generate_build_log(nullptr, {T0, 0}, full));
  std::fclose(full);
  EXPECT_EQ(messages_.texts(), std::vector<std::string>{"Cannot write to the build log"});
}

}  // namespace
}  // namespace quorl
