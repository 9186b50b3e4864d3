// Blocks, indentation and the top level of a script, seen from outside.
#include <gtest/gtest.h>

#include "script_run.h"

namespace quorl::test {
namespace {

std::string at(const std::string& text, int line) {
  return text + ", file @/build.txt, line " + std::to_string(line);
}

TEST(ScriptBlocks, Indentation) {
  // The indentation message has no comma before "file", so it is built here rather than with at().
  const std::string invalid = "Invalid indention file @/build.txt, line ";
  run_script_cases({
      {" project a\n", invalid + "1"},
      {"project a\n    build\n  test\n", invalid + "3"},
      {"project a\n        build\n    test\n", invalid + "3"},
      {"job j\n    machine\n        h\nproject a\n    build\n        j\n            deeper\n", invalid + "7"},
      {"project a\nxyz\n  more\n", at("Unrecognized line xyz", 2)},
      {"project a\n  x\n", at("Unknown line in project: x", 2)},
      // An empty block ends at a line of its own indentation, which goes to the enclosing one.
      {"job j\n    machine\n        h\nproject a\n    build\n    test\n        j\n",
       "", "a", "job j (medium)\n"},
      {"project a\n    build\nproject b\n", "", "b", no_jobs("b")},
      {"project a\n    build", "", "a", no_jobs("a")},
      // Blank runs stand for the one blank of a keyword.
      {"job   main\n    machine\n        h\nproject   p\n    build\n        main\n", "", "p",
       "job main (medium)\n"},
      {"jobmain\n", at("Unrecognized line jobmain", 1)},
  });
}

// A leading part of a top-level keyword ("jo", "j", "d", "m", "imp", "s", "file") reports that
// keyword's missing-name error. A longer word such as "jobs" or "projects", or a capitalised
// "Job", is an unrecognized line.
TEST(ScriptBlocks, TopLevelLines) {
  run_script_cases({
      {"jo\n", at("Job must have a name", 1)},
      {"j\n", at("Job must have a name", 1)},
      {"job\n", at("Job must have a name", 1)},
      {"job   \n", at("Job must have a name", 1)},
      {"jobs\n", at("Unrecognized line jobs", 1)},
      {"proj\n", at("The project must have a name", 1)},
      {"project\n", at("The project must have a name", 1)},
      {"projects\n", at("Unrecognized line projects", 1)},
      {"d\n", at("Data block name cannot be empty", 1)},
      {"data\n", at("Data block name cannot be empty", 1)},
      {"file\n", at("File list name cannot be empty", 1)},
      {"file list\n", at("File list name cannot be empty", 1)},
      {"file list  \n", at("File list name cannot be empty", 1)},
      {"m\n", at("Machine block name cannot be empty", 1)},
      {"machine \n", at("Machine block name cannot be empty", 1)},
      {"imp\n", at("No file specified to import", 1)},
      {"import   \n", at("No file specified to import", 1)},
      {"s\n", at("Step must have a name", 1)},
      {"step\n", at("Step must have a name", 1)},
      {"Job x\n", at("Unrecognized line Job x", 1)},
      {"abc\n", at("Unrecognized line abc", 1)},
  });
}

// Projects and jobs share one set of names, and so do steps and data blocks. Trailing blanks after
// a job name are dropped, so "job x  " clashes with x, and names may hold inner blanks ("a b").
TEST(ScriptBlocks, NamesAreUnique) {
  // A 249-character job name is accepted, but 250 is too long. "x" followed by 249 blanks is also
  // too long, so the length includes the trailing blanks that are later dropped.
  const std::string name249(249, 'n');
  run_script_cases({
      {"project x\nproject x\n", at("The project name x is in use", 2)},
      {"job x\n    machine\n        h\nproject x\n", at("The project name x is in use", 4)},
      {"project x\njob x\n", at("Job name x already in use", 2)},
      {"job x\n    machine\n        h\njob x  \n", at("Job name x already in use", 4)},
      {"step x\nstep x\n", at("Step block name x already used", 2)},
      {"data x\ndata x\n", at("Data block name x already used", 2)},
      {"file list x\nfile list x\n", at("File list name x already used", 2)},
      {"data x\nstep x\n", at("Step block name x already used", 2)},
      {"job a b\n    machine\n        h\njob a b\n", at("Job name a b already in use", 4)},
      {"job " + name249 + "\n    machine\n        h\n",
       "", name249, "job " + name249 + " (medium)\n"},
      {"job " + name249 + "n\n", at("Job name is too long", 1)},
      {"job x" + std::string(249, ' ') + "\n", at("Job name is too long", 1)},
  });
}

// "tests" and "builds" open the same lists as "test" and "build", but any text after a blank is
// rejected. An entry must name a project or job defined earlier, keeps its trailing blanks ("j  "
// is not found), and may not name its own project. In the last case, j is reached through both
// lists and through b, yet it is reported only once.
TEST(ScriptBlocks, Projects) {
  run_script_cases({
      {"project a\n    xyz\n", at("Unknown line in project: xyz", 2)},
      {"project a\n    tests\n", "", "a", no_jobs("a")},
      {"project a\n    builds   \n", "", "a", no_jobs("a")},
      {"project a\n    test more\n", at("No parameters allowed for test block", 2)},
      {"project a\n    build  x\n", at("No parameters allowed for build block", 2)},
      {"project a\n    tester\n", at("Unknown line in project: tester", 2)},
      {"project a\n    buildsx\n", at("Unknown line in project: buildsx", 2)},
      {"project a\n    build\n        a\n", at("A project cannot include itself", 3)},
      {"project a\n    build\n        later\njob later\n",
       at("The project or job later was not found", 3)},
      {"step s\nproject a\n    build\n        s\n", at("s is not a project or job", 4)},
      {"data d\nproject a\n    test\n        d\n", at("d is not a project or job", 4)},
      {"job j\n    machine\n        h\nproject a\n    build\n        j  \n", at("The project or job j   was not found", 6)},
      {"job j\n    machine\n        h\nproject b\n    test\n        j\nproject a\n    build\n        b\n        j\n"
       "    test\n        j\n        b\n",
       "", "a", "job j (medium)\n"},
  });
}

}  // namespace
}  // namespace quorl::test
