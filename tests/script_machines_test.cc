// Machine blocks and their paths, seen from outside.
#include <gtest/gtest.h>

#include "script_run.h"

namespace quorl::test {
namespace {

std::string at(const std::string& text, int line) {
  return text + ", file @/build.txt, line " + std::to_string(line);
}

std::string machine(const std::string& body) { return "machine m\n" + body; }

TEST(ScriptMachines, PathLines) {
  const std::string invalid = "Invalid machine path";
  run_script_cases({
      {machine("    path\n        qn://build1\n"), ""},
      {machine("    path\n        qn://build1:6000/\n"), ""},
      {machine("    path\n        qns://gw\n        qni://inner\n        qni://deeper/\n"), ""},
      {machine("    path list\n        qn://a\n        qns://b:22\n"), ""},
      {machine("    paths\n        qn://a\n"), at("Unknown line paths within machine block", 2)},
      {machine("    path   \n        qn://a\n"), ""},
      {machine("    path   list   \n        qn://a\n"), ""},
      {machine("    path x\n"), at("No parameters allowed for path block", 2)},
      {machine("    path\n    path list\n        qn://a\n"), ""},
      {machine("    x\n"), at("Unknown line x within machine block", 2)},
      {machine("    path\n        http://a\n"),
       at("Unknown protocol http://a within path block", 3)},
      {machine("    path\n        qn:/a\n"), at("Unknown protocol qn:/a within path block", 3)},
      {machine("    path\n        qn://\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:0\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:65536\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:65535\n"), ""},
      {machine("    path\n        qn://a:000080\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:8x\n"), at(invalid, 3)},
      {machine("    path\n        qn://a:80//\n"), at(invalid, 3)},
      {machine("    path\n        qn://a/b\n"), at(invalid, 3)},
      {machine("    path\n        qn://:80\n"), at(invalid, 3)},
      {machine("    path\n        qn:///\n"), at(invalid, 3)},
      {machine("    path\n        qni://agent7:22\n"),
       at("A port cannot be specified for an agent", 3)},
      {machine("    path\n        qni://agent7\n"), ""},
  });
}

TEST(ScriptMachines, Blocks) {
  run_script_cases({
      {"machine m\n", at("Machine block may not be empty", 1)},
      {"machine m\nproject a\n", at("Machine block may not be empty", 1)},
      {machine("    path\n"), at("Machine block may not be empty", 2)},
      {machine("    path\n        qn://a\nmachine m\n    path\n        qn://b\n"),
       at("The machine name m is already in use", 4)},
      // Machines have a namespace of their own.
      {machine("    path\n        qn://a\njob m\n    machine\n        m\n"), ""},
      {"job m\n    machine\n        h\n" + machine("    path\n        qn://a\n"), ""},
      // A sixth path moves the machine's connections to a larger array.
      {machine("    path list\n" + std::string(
                   "        qn://a\n        qn://b\n        qn://c\n        qn://d\n"
                   "        qn://e\n        qn://f\n        qn://g\n")),
       ""},
  });
}

}  // namespace
}  // namespace quorl::test
