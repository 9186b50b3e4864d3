/*
 * Drives read_build_log over texts held in memory and checks the result, the one-line error and
 * the exact order of visitor calls. read_text wraps a string as a FILE, runs the reader with a
 * Recorder and gathers all three into an Outcome. Recorder turns each callback into one short
 * line. The first test feeds texts that must be refused. The second appends bodies to HEAD and
 * expects the events to begin with the root's "build ci", then follow the body in order.
 */
#include "report/build_log_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

// An XML declaration and an opened root in the build log namespace. BuildHost is "ci", so every
// accepted case starts with "build ci". Each body then supplies the rest of the document, usually
// ending with the closing root tag.
const std::string HEAD =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<qn:BuildLog xmlns:qn=\"http://quorl.org/Quorlinvane/BuildLog/1.0/\" version=\"0.1.2024\" "
    "StartTime=\"2024-03-05T14:07:09.0+01:00\" BuildHost=\"ci\" RunningTime=\"2.5\">\n";

// Writes every event as one short line.
class Recorder : public BuildLogVisitor {
 public:
  // Callbacks are appended in the order they arrive, and the tests compare the whole vector, so
  // any extra, missing or reordered event fails a case.
  std::vector<std::string> events;
  void build(const LogAttributes& root) override {
    events.push_back("build " + attribute_of(root, "BuildHost"));
  }
  // Every hop's url, plus the error text of each failed hop, goes into the machine's one line.
  // That shows the hops reach the visitor already gathered inside the machine event.
  void machine(const LoggedMachine& m) override {
    std::string text = "machine " + m.name + " " + m.path_id;
    for (const LoggedHop& hop : m.hops) {
      text += " hop " + attribute_of(hop.attributes, "url");
      if (hop.has_error) text += " error " + hop.error_text;
    }
    events.push_back(text);
  }
  void job_begin(const LogAttributes& job) override {
    events.push_back("job " + attribute_of(job, "name") + " " + attribute_of(job, "status"));
  }
  void environment(const std::string& kind, const LogAttributes& a) override {
    events.push_back(kind + " " + attribute_of(a, "name") + "=" + attribute_of(a, "value"));
  }
  void command_begin(const LogAttributes& c) override {
    events.push_back("command " + attribute_of(c, "executable"));
  }
  void parameter(const std::string& text, bool from_environment) override {
    events.push_back((from_environment ? "parameter $" : "parameter ") + text);
  }
  void line(OutputStream stream, const std::string& text, bool line_end) override {
    events.push_back((stream == OutputStream::OUT ? "out " : "err ") + text +
                     (line_end ? "|" : ""));
  }
  // A command with no closing element gives an empty kind and no value, which records as "end"
  // followed by two spaces.
  void command_end(const CommandEnd& end) override {
    events.push_back("end " + end.kind + " " + attribute_of(end.attributes, "value"));
  }
  void job_item(const std::string& kind, const LogAttributes& a, const std::string& text) override {
    events.push_back(kind + " " + attribute_of(a, "error") + " " + text);
  }
  void job_end() override { events.push_back("job end"); }
  // Every attribute is listed in order, so the test also sees ones beyond name, WaitsFor and
  // reason, such as future="1".
  void not_run(const LogAttributes& job) override {
    std::string text = "not run";
    for (const auto& [name, value] : job) text += " " + name + "=" + value;
    events.push_back(text);
  }
};

struct Outcome {
  LogReadResult result;
  std::string error;
  std::vector<std::string> events;
};

// The stream reads straight from the string's bytes, so text must stay alive until read_build_log
// returns. Events are copied out before the file is closed.
Outcome read_text(const std::string& text) {
  // fmemopen refuses an empty buffer.
  FILE* file = text.empty() ? std::fopen("/dev/null", "rb")
                            : fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  Recorder recorder;
  Outcome outcome;
  outcome.result = read_build_log(file, &recorder, &outcome.error);
  outcome.events = recorder.events;
  std::fclose(file);
  return outcome;
}

// Each refused text must give NOT_A_BUILD_LOG and an empty event list, so the build callback must
// not fire before the root has been checked. A namespaced root is named as namespace, "|", then
// local name.
TEST(BuildLogReader, RefusesWhatIsNoBuildLog) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "no element found at line 1, column 0"},
      {"hello", "syntax error at line 1, column 0"},
      {"<html><body/></html>",
       "its root element is html, not a BuildLog of the namespace "
       "http://.../Quorlinvane/BuildLog/1.0/"},
      {"<BuildLog/>",
       "its root element is BuildLog, not a BuildLog of the namespace "
       "http://.../Quorlinvane/BuildLog/1.0/"},
      {"<q:BuildLog xmlns:q=\"http://example.org/Other/1.0/\"/>",
       "its root element is http://example.org/Other/1.0/|BuildLog, not a BuildLog of the "
       "namespace http://.../Quorlinvane/BuildLog/1.0/"},
      {"<!DOCTYPE x [<!ENTITY a \"b\">]><x/>", "it has a document type declaration"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = read_text(c.text);
    EXPECT_EQ(outcome.result, LogReadResult::NOT_A_BUILD_LOG) << c.text;
    EXPECT_EQ(outcome.error, c.error) << c.text;
    EXPECT_TRUE(outcome.events.empty()) << c.text;
  }
}

// Each case has a body placed after HEAD, the expected result and error, and the events expected
// after "build ci".
TEST(BuildLogReader, EventsInDocumentOrder) {
  struct Case {
    std::string what;
    std::string body;  // after HEAD
    LogReadResult result;
    std::string error;
    std::vector<std::string> events;  // after "build ci"
  };
  // Attribute entities come out decoded: "j&lt;1&gt;" becomes "j<1>". The inline elapsed mark adds
  // no text, and InvalidByte and CodePoint turn into the marks shown in job_events.
  const std::string job =
      "  <qn:job name=\"j&lt;1&gt;\" machine=\"m\" PathID=\"0\" status=\"failed\" "
      "StartTime=\"2024-03-05T14:07:10.0+01:00\" RunningTime=\"1.0\" concurrency=\"medium\">\n"
      "    <qn:ReplaceEnvironment name=\"A\" value=\"b &amp; c\"/>\n"
      "    <qn:command executable=\"sh\">\n"
      "      <qn:parameter xml:space=\"preserve\" value=\"-c\"/>\n"
      "      <qn:parameter xml:space=\"preserve\" environment=\"SCRIPT\"/>\n"
      "      <qn:out offset=\"0\" EOL=\"NL\" xml:space=\"preserve\"><qn:elapsed offset=\"0\" "
      "seconds=\"0.1\"/>a<qn:InvalidByte value=\"ff\"/>b<qn:CodePoint value=\"1\"/></qn:out>\n"
      "      <qn:err offset=\"0\" xml:space=\"preserve\">cut</qn:err>\n"
      "      <qn:return value=\"3\" elapsed=\"0.5\"/>\n"
      "    </qn:command>\n"
      "    <qn:OutputError error=\"missing file\">a.txt</qn:OutputError>\n"
      "  </qn:job>\n";
  const std::vector<std::string> job_events = {"job j<1> failed",
                                               "ReplaceEnvironment A=b & c",
                                               "command sh",
                                               "parameter -c",
                                               "parameter $SCRIPT",
                                               "out a\\xffb\\u{1}|",
                                               "err cut",
                                               "end return 3",
                                               "OutputError missing file a.txt",
                                               "job end"};
  // Cutting the text at "<qn:InvalidByte" keeps the first five events, up to "parameter $SCRIPT".
  // The reader then reports the text it already had as a finished line, "out a|". It closes the
  // open command with an empty end and then ends the job.
  std::vector<std::string> cut_events(job_events.begin(), job_events.begin() + 5);
  cut_events.insert(cut_events.end(), {"out a|", "end  ", "job end"});
  // The machine case shows a refused job reported before its machine. Two cases show that a NotRun
  // inside a machine, unknown elements and elements of other namespaces are passed over along with
  // their content. In the stray-byte case every event before the break still arrives. Text after
  // the closing root tag is ignored.
  const Case cases[] = {
      {"empty", "</qn:BuildLog>\n", LogReadResult::WHOLE, "", {}},
      {"machine with a lost hop and a refused start",
       "  <qn:machine name=\"m\" PathID=\"1\">\n"
       "    <qn:hop url=\"qn://a\" to=\"1.2.3.4:5017\">\n"
       "      <qn:error xml:space=\"preserve\" type=\"connection\">gone &amp; lost</qn:error>\n"
       "    </qn:hop>\n"
       "    <qn:job name=\"r\" machine=\"m\" PathID=\"1\" status=\"error\" duration=\"0.0\"/>\n"
       "  </qn:machine>\n</qn:BuildLog>\n",
       LogReadResult::WHOLE,
       "",
       {"job r error", "job end", "machine m 1 hop qn://a error gone & lost"}},
      {"a job", job + "</qn:BuildLog>\n", LogReadResult::WHOLE, "", job_events},
      {"jobs that never ran, after the jobs",
       job + "  <qn:NotRun name=\"link\" WaitsFor=\"j&lt;1&gt;\"/>\n"
             "  <qn:NotRun name=\"main\" reason=\"No machine path could take the job\" "
             "future=\"1\"><qn:job name=\"inside\"/></qn:NotRun>\n"
             "</qn:BuildLog>\n",
       LogReadResult::WHOLE, "",
       [&] {
         // The NotRun events follow all of the job's events. The job element nested in the second
         // NotRun produces no event of its own.
         std::vector<std::string> events = job_events;
         events.push_back("not run name=link WaitsFor=j<1>");
         events.push_back("not run name=main reason=No machine path could take the job future=1");
         return events;
       }()},
      {"a NotRun where none belongs is passed over",
       "<qn:machine name=\"m\" PathID=\"0\"><qn:NotRun name=\"a\"/></qn:machine>"
       "<qn:NotRun name=\"b\"/></qn:BuildLog>",
       LogReadResult::WHOLE,
       "",
       {"machine m 0", "not run name=b"}},
      {"elements of another kind are passed over",
       "<qn:future a=\"1\"><qn:job name=\"hidden\"/></qn:future>"
       "<x:job xmlns:x=\"urn:x\" name=\"other\"/></qn:BuildLog>",
       LogReadResult::WHOLE,
       "",
       {}},
      {"a log cut inside an output line", job.substr(0, job.find("<qn:InvalidByte")),
       LogReadResult::CUT_SHORT, "it ends before its closing tags", cut_events},
      {"a log broken by a stray byte", job + "<\x01", LogReadResult::CUT_SHORT,
       "not well-formed (invalid token) at line 14, column 1", job_events},
      {"junk after the end", "</qn:BuildLog>\n<more/>", LogReadResult::WHOLE, "", {}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = read_text(HEAD + c.body);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.error, c.error) << c.what;
    // Every accepted case begins with the root's event, so it is put in front of the case's own
    // list.
    std::vector<std::string> expected = {"build ci"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(outcome.events, expected) << c.what;
  }
}

}  // namespace
}  // namespace quorl
