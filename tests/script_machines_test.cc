// Machine blocks and their paths, seen from outside.
#include <gtest/gtest.h>

#include "script_run.h"

namespace quorl::test {
namespace {

std::string at(const std::string& text, int line) {
  return text + ", file @/build.txt, line " + std::to_string(line);
}

std::string machine(const std::string& body) { return "machine m\n" + body; }

// A job "probe" that runs on machine m: no hop of m can be reached, so the build log names
// the hop that was tried and why it failed.
const std::string PROBE = "job probe\n    machine\n        m\n";

// How a hop of m whose host name does not resolve shows.
std::string unresolved(const std::string& hop) {
  // Matches one failed path as what_ran lists it from the build log; a path list gives one such
  // line per path, in sorted order.
  return "machine m: " + hop + " (Cannot resolve the host name)\n";
}

TEST(ScriptMachines, PathLines) {
  // Shared by every malformed URL, whatever part of it is wrong.
  const std::string invalid = "Invalid machine path";
  run_script_cases({
      {machine("    path\n        qn://build1\n") + PROBE, "", "probe", unresolved("qn://build1")},
      {machine("    path\n        qn://build1:6000/\n") + PROBE,
       "", "probe", unresolved("qn://build1:6000/")},
      {machine("    path\n        qns://gw\n        qni://inner\n        qni://deeper/\n") + PROBE,
       "", "probe", "machine m: qns://gw (Cannot connect)\n"},
      {machine("    path list\n        qn://a\n        qns://b:22\n") + PROBE,
       "", "probe",
       unresolved("qn://a") + "machine m: qns://b:22 (Cannot connect)\n"},
      {machine("    paths\n        qn://a\n"), at("Unknown line paths within machine block", 2)},
      {machine("    path   \n        qn://a\n") + PROBE, "", "probe", unresolved("qn://a")},
      {machine("    path   list   \n        qn://a\n") + PROBE, "", "probe", unresolved("qn://a")},
      {machine("    path x\n"), at("No parameters allowed for path block", 2)},
      {machine("    path\n    path list\n        qn://a\n") + PROBE,
       "", "probe", unresolved("qn://a")},
      {machine("    x\n"), at("Unknown line x within machine block", 2)},
      {machine("    path\n        http://a\n"),
       at("Unknown protocol http://a within path block", 3)},
      {machine("    path\n        qn:/a\n"), at("Unknown protocol qn:/a within path block", 3)},
      {machine("    path\n        qn://\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:0\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:65536\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:65535\n") + PROBE,
       "", "probe", unresolved("qn://a:65535")},
      {machine("    path\n        qn://a:000080\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:8x\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:80//\n"), at(invalid, 3)},
      {machine("    path\n        qn://a/b\n"), at(invalid, 3)},
      {machine("    path\n        qn://:80\n"), at(invalid, 3)},
      {machine("    path\n        qn:///\n"), at(invalid, 3)},
      {machine("    path\n        qni://agent7:22\n"),
       at("A port cannot be specified for an agent", 3)},
      {machine("    path\n        qni://agent7\n") + PROBE,
       "", "probe",
       "machine m: qni://agent7 (Cannot connect directly to an agent; a connection must be made "
       "through a server)\n"},
  });
}

// Emptiness is reported at the block's last line: the header when nothing follows it, or the path
// line when that line has no URLs. A job may share a machine's name. A job on h finds the loopback
// machine that run_target defines, so only the job shows, with concurrency medium and no commands.
TEST(ScriptMachines, Blocks) {
  // Seven paths give seven lines, sorted a to g because what_ran gathers them in a set.
  run_script_cases({
      {"machine m\n", at("Machine block may not be empty", 1)},
      {"machine m\nproject a\n", at("Machine block may not be empty", 1)},
      {machine("    path\n"), at("Machine block may not be empty", 2)},
      {machine("    path\n        qn://a\nmachine m\n    path\n        qn://b\n"),
       at("The machine name m is already in use", 4)},
      // Machines have a namespace of their own.
      {machine("    path\n        qn://a\njob m\n    machine\n        m\n"),
       "", "m", unresolved("qn://a")},
      {"job m\n    machine\n        h\n" + machine("    path\n        qn://a\n"),
       "", "m", "job m (medium)\n"},
      // A sixth path moves the machine's connections to a larger array.
      {machine("    path list\n" + std::string(
                   "        qn://a\n        qn://b\n        qn://c\n        qn://d\n"
                   "        qn://e\n        qn://f\n        qn://g\n")) +
           PROBE,
       "", "probe",
       unresolved("qn://a") + unresolved("qn://b") + unresolved("qn://c") + unresolved("qn://d") +
           unresolved("qn://e") + unresolved("qn://f") + unresolved("qn://g")},
  });
}

}  // namespace
}  // namespace quorl::test
