// Jobs, steps, commands and parameter expansions, seen from outside: every message a user can
// get from these blocks, with the line it names.
#include <gtest/gtest.h>

#include "script_run.h"

namespace quorl::test {
namespace {

// Appends the position suffix for build.txt, the only script in these rows.
std::string at(const std::string& text, int line) {
  return text + ", file @/build.txt, line " + std::to_string(line);
}

// A job that is complete but for the line under test, which stands on line 4.
std::string job_with(const std::string& line) {
  return "job j\n    machine\n        build1\n" + line;
}

// Each job keyword takes its parameters on its own line or none; a keyword with letters appended
// is an unknown line whose message repeats the whole line, and the run log puts the concurrency in
// parentheses.
TEST(ScriptJobs, JobBlock) {
  // A 249-character name; the last row declares a second job under it after j and expects the
  // script to parse.
  const std::string name249(249, 'n');
  // The development environment keeps its trailing blanks in the run log, quoted, followed by the
  // server's refusal. A machine line with a slash or two colons is an invalid machine path, while
  // build1 named by two jobs is one machine. A job that closes without a machine is reported at
  // its last line: 2 for a job with only concurrency, 1 for an empty job.
  run_script_cases({
      {job_with("    concurrency high\n"), "", "j", "job j (high)\n"},
      {job_with("    concurrency   low\n"), "", "j", "job j (low)\n"},
      {job_with("    concurrency minimum   \n    inputs\n        a.c\n    outputs\n        b.o\n"),
       "", "j", missing_inputs({{"a.c", "j"}})},
      {job_with("    concurrency\n"), at("A parameter for the concurrency factor is required", 4)},
      {job_with("    concurrency   \n"), at("A parameter for the concurrency factor is required", 4)},
      {job_with("    concurrency fast\n"), at("Unknown concurrency factor parameter: fast", 4)},
      {job_with("    concurrency high extra\n"),
       at("No additional parameters allowed for the concurrency factor", 4)},
      {job_with("    concurrency high\n    concurrency low\n"),
       at("Only one concurrency factor may be specified", 5)},
      {job_with("    inputz\n"), at("Unknown line in job: inputz", 4)},
      {job_with("    blah blah\n"), at("Unknown line in job: blah blah", 4)},
      {job_with("    command\n"), at("No parameters provided for command block", 4)},
      {job_with("    command   \n"), at("No parameters provided for command block", 4)},
      {job_with("    command fast\n"), at("Unknown command block parameter: fast", 4)},
      {job_with("    commands ignore errors extra\n"), at("Unknown command block parameter: extra", 4)},
      {job_with("    machines x\n"), at("No parameters allowed for machine block", 4)},
      {job_with("    input x\n"), at("No parameters allowed for input block", 4)},
      {job_with("    outputs x\n"), at("No parameters allowed for output block", 4)},
      {job_with("    failed output x\n"), at("No parameters allowed for failed output block", 4)},
      {job_with("    environment prefix x\n"),
       at("No parameters allowed for environment prefix block", 4)},
      {job_with("    environment suffix x\n"),
       at("No parameters allowed for environment suffix block", 4)},
      {job_with("    environment replace x\n"),
       at("No parameters allowed for environment replace block", 4)},
      {job_with("    paths x\n"), at("No parameters allowed for path block", 4)},
      {job_with("    value x\n"), at("No parameters allowed for value block", 4)},
      {job_with("    valuex\n"), at("Unknown line in job: valuex", 4)},
      {job_with("    persistent\n"), at("Persistent builds are disabled in the beta", 4)},
      {job_with("    persistent   \n"), at("Persistent builds are disabled in the beta", 4)},
      {job_with("    persistent x\n"), at("No parameters allowed for the persistent block", 4)},
      {job_with("    persistently\n"), at("Unknown line in job: persistently", 4)},
      {job_with("    development environment toolchain 4.8  \n"),
       "", "j",
       "job j (medium, development environment \"toolchain 4.8  \"): Development environments "
       "are not supported by the server\n"},
      {job_with("    development environment a\n    development environment b\n"),
       at("Only one development environment may be specified", 5)},
      {job_with("    development environment   \n"), at("Missing development environment name", 4)},
      {job_with("    development environments\n"),
       at("Unknown line in job: development environments", 4)},
      {job_with("    include\n"), at("Missing job include parameter", 4)},
      {job_with("    includes   \n"), at("Missing job include parameter", 4)},
      {job_with("    include step\n"),
       at("A step name must be specified within the include step line", 4)},
      {job_with("    include steps\n"),
       at("A step name must be specified within the include step line", 4)},
      {job_with("    include step   \n"),
       at("A step name must be specified within the include line", 4)},
      {job_with("    include things\n"), at("Unknown job include parameter: things", 4)},
      {job_with("    include data more\n"), at("Unknown job include parameter: data more", 4)},
      {job_with("    include data\n"), "", "j", "job j (medium)\n"},
      {job_with("    includes data\n"), "", "j", "job j (medium)\n"},
      // Blank runs stand for one blank here as everywhere else.
      {job_with("    include   data   \n"), "", "j", "job j (medium)\n"},
      {"data d\n    value\n        x = 1\n" +
           job_with("    include data with name all\n        d\n") +
           "    command break on error\n        echo\n            <all>\n",
       "", "j", "job j (medium)\n  echo | 1\n"},
      {job_with("    include inputs\n    include output\n    include failed output\n"),
       "", "j", "job j (medium)\n"},
      {job_with("    include input x\n"), at("No parameters allowed for including input", 4)},
      {job_with("    include output x\n"), at("No parameters allowed for including output", 4)},
      {job_with("    include failed outputs x\n"),
       at("No parameters allowed for including failed output", 4)},
      // A file set keyword with more letters behind it is an unknown line, as in the job itself.
      {job_with("    include inputx\n"), at("Unknown line in job: include inputx", 4)},
      {job_with("    includes failed outputsz\n"),
       at("Unknown line in job: includes failed outputsz", 4)},
      {"job j\n    machine\n        a/b\n", at("Invalid machine path", 3)},
      {"job j\n    machine\n        a:1:2\n", at("Invalid machine path", 3)},
      // Two jobs naming the same inline machine share it.
      {job_with("") + "job k\n    machine\n        build1\n", "", "j", "job j (medium)\n"},
      {"machine m\n    path\n        qn://x\njob j\n    machine\n        m\n",
       "", "j", "machine m: qn://x (Cannot resolve the host name)\n"},
      // The close reports the last line dispatched, not the line that ended the block.
      {"job j\n    concurrency high\n\n# note\nproject p\n",
       at("At least one machine must be specified for each job", 2)},
      {"job j\n    concurrency high\n", at("At least one machine must be specified for each job", 2)},
      {"job j\n", at("At least one machine must be specified for each job", 1)},
      {job_with("") + "job " + name249 + "\n    machine\n        h\n", "", "j", "job j (medium)\n"},
  });
}

// A step with parameters a and b, then the line under test on line 5.
std::string step_with(const std::string& line) {
  return "step s\n    parameter\n        a\n        b\n" + line;
}

// A job "probe" on machine h that includes step s, its parameters a and b bound to the paths
// src/a.c and out/b.o: the build log shows the step's commands as they expand.
const std::string PROBE_STEP =
    "job probe\n    machine\n        h\n    path\n        a = src/a.c\n        b = out/b.o\n"
    "    include step s\n        a\n        b\n";

// Included steps take one parameter line per declared parameter, bound in order; too few is
// reported at the last line given and too many at the first extra one. Inside a step each line
// must name one of its own parameters, while in a job any name is taken, and a step must appear
// before the line that includes it.
TEST(ScriptJobs, StepsAndCommands) {
  // The command keyword takes ignore error, break on error or complete with error, singular or
  // plural; a command block with no lines is reported at its header, even when another block
  // follows.
  run_script_cases({
      {step_with("    command ignore error\n        cc <a> -o <b>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  cc src/a.c -o out/b.o\n"},
      {step_with("    commands break on errors\n        x\n    command complete with error\n"
                 "        y\n") +
           PROBE_STEP,
       "", "probe", "job probe (medium)\n  x\n"},
      {step_with("    parameters x\n"), at("No parameters allowed for parameter block", 5)},
      {step_with("    parameter\n"), at("Additional parameter blocks not permitted", 5)},
      {"step s\n    parameter\n        x<y\n", at("A parameter may not contain a < or >", 3)},
      {"step s\n    parameter\n        x>\n", at("A parameter may not contain a < or >", 3)},
      {"step s\n    parameter\n        a\n        a\n", at("Duplicate parameter name a", 4)},
      {step_with("    command\n"), at("No parameters provided for command block", 5)},
      {step_with("    command oops\n"), at("Unknown command block parameter: oops", 5)},
      {step_with("    command ignore errorx\n"), at("Unknown command block parameter: x", 5)},
      {step_with("    command ignore error\n"), at("Command block cannot be empty", 5)},
      {step_with("    command ignore error\n    command break on error\n        x\n"),
       at("Command block cannot be empty", 5)},
      {step_with("    include\n"), at("No parameters provided for include block", 5)},
      {step_with("    include step\n"),
       at("A step name must be specified within the include line", 5)},
      {step_with("    include step   \n"),
       at("A step name must be specified within the include line", 5)},
      {step_with("    include stuff\n"), at("Unknown include block parameter: stuff", 5)},
      {step_with("    whatever\n"), at("Unknown line in step block: whatever", 5)},
      {step_with("    include step nowhere\n"), at("The step nowhere could not be found", 5)},
      {"data d\n" + step_with("    include step d\n"), at("d must be a step", 6)},
      {step_with("    include step s\n"), at("Step cannot include itself", 5)},
      // Inclusion: one line per parameter, in order.
      {step_with("step t\n    parameter\n        x\n        y\n    includes steps s\n        y\n"
                 "        x\n") +
           PROBE_STEP,
       "", "probe", "job probe (medium)\n"},
      {step_with("step t\n    parameter\n        x\n    include step s\n        x\n"),
       at("Incomplete parameter list passed to included step", 9)},
      {step_with("step t\n    parameter\n        x\n    include step s\n        x\n        x\n"
                 "        x\n"),
       at("Too many parameters passed to included step", 11)},
      {step_with("step t\n    parameter\n        x\n    include step s\n        z\n"),
       at("Cannot find step include parameter z", 9)},
      {"step s\n    command ignore error\n        x\nstep t\n    include step s\n"
       "job probe\n    machine\n        h\n    include step t\n",
       "", "probe", "job probe (medium)\n  x\n"},
      {"step s\n    command ignore error\n        x\nstep t\n    include step s\n        v\n",
       at("Too many parameters passed to included step", 6)},
      {step_with(job_with("    include step s\n        x\n")),
       at("Incomplete parameter list passed to included step", 9)},
      {step_with(job_with("    include steps s\n        x\n        y\n")),
       "", "j", "job j (medium)\n"},
      {step_with("step later\n    include step s\n        a\n"),
       at("Cannot find step include parameter a", 7)},
      {"step t\n    include step later\nstep later\n", at("The step later could not be found", 2)},
  });
}

// A command of a step with parameters a and b, its first line on line 6.
std::string command_with(const std::string& lines) {
  // Rows that parse append PROBE_STEP, whose paths give a = src/a.c and b = out/b.o; rows that
  // fail stop at the command, so their error lines stay at 6 or 7.
  return step_with("    command ignore error\n" + lines);
}

// Options sit between the inner brackets, separated by commas with blanks allowed and plural forms
// accepted; file name gives a.c, directory name gives src, and base name with directory name still
// gives src, while directory and file name together are refused.
TEST(ScriptJobs, ParameterExpansions) {
  // Two plain enumerates on one command are refused, as is within naming a parameter that has no
  // enumerate of its own or naming itself; within may stand before the enumerate it refers to.
  // enumerate along needs an enumerate and repeats its value, src/a.c twice. An environment
  // expansion must be a whole argument with no value-changing option, and in the probe log that
  // argument shows empty.
  run_script_cases({
      {command_with("        x <a> y\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  x src/a.c y\n"},
      {command_with("        <<file name>a>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  a.c\n"},
      {command_with("        <<base name, directory name>a>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  src\n"},
      {command_with("        <<base names,directory names , required>a>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  src\n"},
      {command_with("        < <file names>  a  >\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  a.c\n"},
      {command_with("        <>\n"), at("Empty parameter expansion", 6)},
      {command_with("        x <\n"), at("Empty parameter expansion", 6)},
      {command_with("        x <  >\n"), at("Empty parameter expansion", 6)},
      {command_with("        <a\n"), at("Expansion not terminated", 6)},
      {command_with("        <<file name>a\n"), at("Expansion not terminated", 6)},
      {command_with("        <<file name\n"), at("Expansion not terminated", 6)},
      {command_with("        <<enumerate within a\n"), at("Expansion not terminated", 6)},
      {command_with("        <<>a>\n"), at("Empty expansion option", 6)},
      {command_with("        <<required,  >a>\n"), at("Empty expansion option", 6)},
      {command_with("        <<files>a>\n"), at("Invalid expansion option files", 6)},
      {command_with("        <<required, file namex>a>\n"),
       at("Invalid expansion option file namex", 6)},
      {command_with("        <<enumerate within >b>\n"),
       at("No parameter specified for within", 6)},
      {command_with("        <<enumerate within c>b>\n"),
       at("Cannot find parameter c for within", 6)},
      {command_with("        <c>\n"), at("Parameter c cannot be found", 6)},
      {command_with("        <<directory name, file name>a>\n"),
       at("The directory and file name expansion options were both specified", 6)},
      {command_with("        x\n            <<environment>PATH>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  x | \n"},
      {command_with("        <<environment>PATH> y\n"),
       at("The environment expansion must be alone within the argument", 6)},
      {command_with("        x<<environment>PATH>\n"),
       at("The environment expansion must be alone within the argument", 6)},
      {command_with("        x <<environment>PATH>\n"),
       at("The environment expansion must be alone within the argument", 6)},
      {command_with("        x\n            <<environment>PATH><a>\n"),
       at("The environment expansion must be alone within the argument", 7)},
      {command_with("        <<environment, required>PATH>\n"),
       at("The environment expansion cannot be used with expansion options that change the value",
          6)},
      {command_with("        <<enumerate>a> <<enumerate>b>\n"),
       at("Incorrect enumeration order in command line", 6)},
      {command_with("        <<enumerate>a> <<enumerate within a>b>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  src/a.c out/b.o\n"},
      {command_with("        <<enumerates within a>b> <<enumerates>a>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  out/b.o src/a.c\n"},
      {command_with("        <<enumerate within b>a>\n"),
       at("Incorrect enumeration order in command line", 6)},
      {command_with("        <<enumerate within a>a>\n"),
       at("Incorrect enumeration order in command line", 6)},
      {command_with("        <<enumerate along>a>\n"),
       at("An enumerate along expansion option not paired with an enumerate", 6)},
      {command_with("        <<enumerate>a> <<enumerates along>a>\n") + PROBE_STEP,
       "", "probe", "job probe (medium)\n  src/a.c src/a.c\n"},
      // The check runs when the command's last line has been read, and names that line.
      {command_with("        <<enumerate>a>\n            <<enumerate>b>\n    command ignore error\n"
                    "        y\n"),
       at("Incorrect enumeration order in command line", 7)},
      // In a job any name is accepted; it names a data member.
      {job_with("    command ignore error\n        cc <anything> <<enumerate>x>\n"),
       "", "j", "job j (medium)\n"},
  });
}

}  // namespace
}  // namespace quorl::test
