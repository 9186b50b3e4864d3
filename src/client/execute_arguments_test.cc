// The execute request's bytes built from parsed commands: lines, pieces, repeated values,
// enumerations, environment flags, paths and both encodings.
#include "client/execute_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_record.h"
#include "support/parsed_script.h"

namespace quorl {
namespace {

// The payload as text: "mode[/n:flags-in-hex]" then the working directory and the arguments,
// each in brackets. Wide texts keep their units; callers strip the zero bytes of ASCII.
std::string describe(const std::vector<uint8_t>& payload, bool wide) {
  std::string out;
  if (payload.size() < 3 || payload[0] != 13) return "bad header";
  size_t at = 3;
  out += std::to_string(payload[2]);
  if (payload[2] == 1) {
    const uint8_t count = payload[at++];
    out += "/" + std::to_string(count) + ":";
    for (uint8_t i = 0; i < count; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", payload[at++]);
      out += hex;
    }
  } else if (wide) {
    if (payload[at++] != 0) return "bad pad";
  }
  if (wide && at % 2 != 0) return "odd text offset";
  const size_t unit = wide ? 2 : 1;
  std::string text;
  for (; at + unit <= payload.size(); at += unit) {
    const bool end = payload[at] == 0 && (!wide || payload[at + 1] == 0);
    if (end) {
      out += "[" + text + "]";
      text.clear();
      continue;
    }
    text.append(reinterpret_cast<const char*>(&payload[at]), unit);
  }
  if (at != payload.size() || !text.empty()) return out + " unterminated";
  return out;
}

// Every execution of the job's commands, one line per execution.
std::vector<std::string> executions_of(const char* script, bool wide = false,
                                       const char* name = "build.txt") {
  test::ParsedScript parsed(script, name);
  EXPECT_EQ(parsed.error, "");
  Job* job = parsed.prepared_job("j");
  if (job == nullptr) return {};
  std::vector<std::string> out;
  const std::string separator = wide ? std::string("\\\0", 2) : std::string("/");
  const MachineTexts machine{wide, separator};
  for (const StepCommand& command : job_commands(job)) {
    CommandExecutions executions;
    if (!executions_start(*job, command, &executions)) {
      out.push_back("none");
      continue;
    }
    do {
      ExecuteRequest request;
      const ExecuteBuild built = build_execute_request(*job, executions, machine, 7, &request);
      if (built != ExecuteBuild::OK) {
        out.push_back("failed " + std::to_string(static_cast<int>(built)));
        break;
      }
      EXPECT_EQ(request.payload[1], 7);
      std::string line = describe(request.payload, wide);
      if (wide) {
        // Wide texts carry a 0 high byte for ASCII; strip it for reading.
        std::string ascii;
        for (char c : line) {
          if (c != '\0') ascii += c;
        }
        line = ascii;
      }
      out.push_back(line);
    } while (executions_advance(&executions));
  }
  return out;
}

constexpr const char* HEAD = "job j\n    machine\n        h\n";

TEST(ExecuteArguments, LinesPiecesAndValues) {
  struct Row {
    std::string body;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      // Each line is one argument; blanks inside a line stay in it.
      {"    command break on error\n        cc -c x.c\n            -o\n            x.o\n",
       {"0[][cc -c x.c][-o][x.o]"}},
      // A member with two values repeats its argument; literal text goes with each rendering.
      {"    value\n        inc = a\n        inc = b\n"
       "    command break on error\n        cc\n            -I<inc>\n            -x\n",
       {"0[][cc][-Ia][-Ib][-x]"}},
      // Two repeated expansions in one argument: every combination, the last fastest.
      {"    value\n        a = 1\n        a = 2\n        b = x\n        b = y\n"
       "    command break on error\n        echo\n            <a>-<b>\n",
       {"0[][echo][1-x][1-y][2-x][2-y]"}},
      // A member without values renders its argument no time; an unknown name likewise.
      {"    value\n        a = 1\n    command ignore error\n        echo\n            -<nothing>\n"
       "            <a>\n",
       {"0[][echo][1]"}},
      // The executable line itself repeats into parameters.
      {"    value\n        e = sh\n        e = -c\n    command ignore error\n        <e>\n",
       {"0[][sh][-c]"}},
      // An empty rendering of a parameter is not sent.
      {"    path\n        f = x.c\n    command ignore error\n        echo\n"
       "            <<directory name>f>\n            <<file name>f>\n",
       {"0[][echo][x.c]"}},
      // Environment arguments: flag bit of the argument index, counting repeated renderings.
      {"    value\n        v = 1\n        v = 2\n"
       "    command ignore error\n        <<environment>CC>\n            <v>\n"
       "            <<environment>HOME>\n",
       {"1/1:09[][CC][1][2][HOME]"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(executions_of((std::string(HEAD) + row.body).c_str()), row.expected) << row.body;
  }
}

TEST(ExecuteArguments, PathsAndOptions) {
  struct Row {
    std::string member;
    std::string option;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"src/x.tar.gz", "", "src/x.tar.gz"},
      {"src/x.tar.gz", "<base name>", "src/x.tar"},
      {"src/x.tar.gz", "<file name>", "x.tar.gz"},
      {"src/x.tar.gz", "<file name, base name>", "x.tar"},
      {"src/x.tar.gz", "<directory name>", "src"},
      {"src/x.tar.gz", "<directory name, base name>", "src"},
      {"a/./b/../.hidden", "<base name>", "a/.hidden"},
      {"a\\b.c", "", "a/b.c"},
  };
  for (const Row& row : rows) {
    const std::string script = std::string(HEAD) + "    path\n        p = " + row.member +
                               "\n    command ignore error\n        echo\n            <" +
                               row.option + "p>\n";
    EXPECT_EQ(executions_of(script.c_str()),
              std::vector<std::string>{"0[][echo][" + row.expected + "]"})
        << row.member << " " << row.option;
  }
}

TEST(ExecuteArguments, PathsAreRelativeToTheWorkingDirectory) {
  // The root is the parent of the script's directory, so the command runs in "sub".
  const char* script =
      "job j\n    machine\n        h\n    inputs\n        ../common/h.h\n"
      "    path\n        p = ../common/h.h\n        p = local.c\n"
      "    command ignore error\n        cc\n            <p>\n            <<directory name>p>\n";
  EXPECT_EQ(executions_of(script, false, "sub/build.txt"),
            std::vector<std::string>{"0[sub][cc][../common/h.h][local.c][../common]"});
}

TEST(ExecuteArguments, EnumerationsInOdometerOrder) {
  struct Row {
    std::string body;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"    value\n        a = a1\n        a = a2\n        b = b1\n        b = b2\n"
       "    command ignore error\n        run\n            <<enumerate>a>\n"
       "            <<enumerate within a>b>\n",
       {"0[][run][a1][b1]", "0[][run][a1][b2]", "0[][run][a2][b1]", "0[][run][a2][b2]"}},
      // "along" takes its partner's current value, with its own options.
      {"    path\n        s = x.c\n        s = y.c\n"
       "    command ignore error\n        cc\n            <<enumerate>s>\n"
       "            -o<<enumerate along, base name>s>.o\n",
       {"0[][cc][x.c][-ox.o]", "0[][cc][y.c][-oy.o]"}},
      // An enumeration without values executes nothing; the next command follows.
      {"    command ignore error\n        run <<enumerate>none>\n        next\n",
       {"none", "0[][next]"}},
      // A repeated member inside an enumerating command repeats in every execution.
      {"    value\n        e = 1\n        e = 2\n        r = x\n        r = y\n"
       "    command ignore error\n        run\n            <<enumerate>e>\n            <r>\n",
       {"0[][run][1][x][y]", "0[][run][2][x][y]"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(executions_of((std::string(HEAD) + row.body).c_str()), row.expected) << row.body;
  }
}

TEST(ExecuteArguments, WideTextsSeparatorsAndPadding) {
  const char* body =
      "    path\n        p = d/f.c\n    command ignore error\n        cc\n            <p>\n"
      "    command ignore error\n        <<environment>CC>\n";
  EXPECT_EQ(executions_of((std::string(HEAD) + body).c_str(), true),
            (std::vector<std::string>{"0[][cc][d\\f.c]", "1/2:0100[][CC]"}));

  // Exact bytes: one pad byte after mode 0, UTF-16LE texts (a surrogate pair included).
  test::ParsedScript parsed(std::string(HEAD) +
                            "    value\n        v = \xC3\xA9\xF0\x9F\x98\x80\n"
                            "    command ignore error\n        <v>\n");
  Job* job = parsed.prepared_job("j");
  ASSERT_NE(job, nullptr);
  CommandExecutions executions;
  ASSERT_TRUE(executions_start(*job, job_commands(job)[0], &executions));
  ExecuteRequest request;
  const std::string separator("\\\0", 2);
  ASSERT_EQ(build_execute_request(*job, executions, MachineTexts{true, separator}, 3, &request),
            ExecuteBuild::OK);
  const std::vector<uint8_t> expected = {
      13,   3, 0,    0,    0,    0,  // mode, pad, empty directory
      0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
  EXPECT_EQ(request.payload, expected);
}

TEST(ExecuteArguments, Failures) {
  // A required expansion without a value names the member.
  test::ParsedScript parsed(std::string(HEAD) +
                            "    command ignore error\n        cc <<required>flags>\n");
  Job* job = parsed.prepared_job("j");
  ASSERT_NE(job, nullptr);
  CommandExecutions executions;
  ASSERT_TRUE(executions_start(*job, job_commands(job)[0], &executions));
  ExecuteRequest request;
  EXPECT_EQ(build_execute_request(*job, executions, MachineTexts{false, "/"}, 1, &request),
            ExecuteBuild::NO_VALUE);
  EXPECT_STREQ(request.missing, "flags");

  // A command that does not fit in one frame.
  std::string many = std::string(HEAD) + "    value\n";
  for (int i = 0; i < 700; ++i) many += "        v = " + std::string(100, 'x') + "\n";
  many += "    command ignore error\n        echo\n            <v>\n";
  test::ParsedScript big(many);
  job = big.prepared_job("j");
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(executions_start(*job, job_commands(job)[0], &executions));
  EXPECT_EQ(build_execute_request(*job, executions, MachineTexts{false, "/"}, 1, &request),
            ExecuteBuild::TOO_LONG);
}

}  // namespace
}  // namespace quorl
