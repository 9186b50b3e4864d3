// Data blocks: values, paths and includes, seen from outside.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script_run.h"

namespace quorl::test {
namespace {

// Appends the position suffix for build.txt; every row here is a single main script, so only that
// file is ever named.
std::string at(const std::string& text, int line) {
  return text + ", file @/build.txt, line " + std::to_string(line);
}

// A job "probe" on machine h that includes the data block `data` and runs echo with each of
// `members` as a parameter line: the build log shows what the data block holds.
std::string probe(const std::string& data, const std::vector<std::string>& members) {
  // The data block comes first in each row's script, so the probe's lines follow it and never
  // shift the line numbers in the expected errors.
  std::string job = "job probe\n    machine\n        h\n    include data\n        " + data +
                    "\n    command break on error\n        echo\n";
  // Each member becomes its own continuation line under echo; the expected logs join command parts
  // with " | ", so {"a", "p"} over a = 1 and p = x reads "echo | 1 | x", and no members leave
  // plain echo.
  for (const std::string& member : members) job += "            <" + member + ">\n";
  return job;
}

// Singular and plural keywords, trailing blanks and runs of blanks are accepted; a keyword with
// letters appended is an unknown line, except after include, where the extra letters are reported
// as an invalid parameter, as includex gives x.
TEST(ScriptData, Keywords) {
  // An include with name that lists no blocks leaves the member empty: probing all prints plain
  // echo.
  run_script_cases({
      {"data d\n    x\n", at("Unknown line in data block: x", 2)},
      {"data d\n    values\n        a = 1\n    paths  \n        p = x\n" + probe("d", {"a", "p"}),
       "", "probe", "job probe (medium)\n  echo | 1 | x\n"},
      {"data d\n    valuex\n", at("Unknown line in data block: valuex", 2)},
      {"data d\n    value a\n", at("No parameters allowed for value block", 2)},
      {"data d\n    path a\n", at("No parameters allowed for path block", 2)},
      {"data d\n    paths a\n", at("No parameters allowed for path block", 2)},
      {"data d\n    include\n" + probe("d", {}), "", "probe", "job probe (medium)\n  echo\n"},
      {"data d\n    includes\n" + probe("d", {}), "", "probe", "job probe (medium)\n  echo\n"},
      {"data d\n    include   \n" + probe("d", {}), "", "probe", "job probe (medium)\n  echo\n"},
      {"data d\n    include with name all\n" + probe("d", {"all"}),
       "", "probe", "job probe (medium)\n  echo\n"},
      {"data d\n    includes with name all\n" + probe("d", {"all"}),
       "", "probe", "job probe (medium)\n  echo\n"},
      {"data d\n    include   with   name all\n" + probe("d", {"all"}),
       "", "probe", "job probe (medium)\n  echo\n"},
      {"data d\n    include with name \n", at("Empty name in include with name block", 2)},
      {"data d\n    include foo\n", at("Invalid include parameter foo in the data block", 2)},
      {"data d\n    includex\n", at("Invalid include parameter x in the data block", 2)},
      {"data d\n    include with\n",
       at("Invalid include parameter with in the data block", 2)},
  });
}

// A member line splits at its first "=": blanks around the name and before the value drop,
// trailing blanks of the value stay, and a repeated name gains another value, so x = "a b  " and
// x=1 print "a b   | 1". The < > check applies to value labels only, while "QN x" and "QN  x" are
// reserved for both kinds and QNx and QN are not.
TEST(ScriptData, MemberLines) {
  // A name keeps the kind it was first given within a block, and the error names the line of the
  // second assignment. Paths are normalized, a\b to a/b and ../c/./d to ../c/d, and absolute paths
  // are rejected with either separator.
  run_script_cases({
      {"data d\n    value\n        x = a b  \n        x=1\n        y = a = b\n" +
           probe("d", {"x", "y"}),
       "", "probe", "job probe (medium)\n  echo | a b   | 1 | a = b\n"},
      {"data d\n    value\n        = 1\n", at("Data has no name", 3)},
      {"data d\n    value\n        x\n", at("Data x has no value", 3)},
      {"data d\n    value\n        x  =   \n", at("Data x has no value", 3)},
      {"data d\n    path\n        x =\n", at("Data x has no value", 3)},
      {"data d\n    value\n        a<b = 1\n", at("A data label may not contain a < or >", 3)},
      {"data d\n    value\n        a>b = 1\n", at("A data label may not contain a < or >", 3)},
      {"data d\n    path\n        a<b = x\n" + probe("d", {}),
       "", "probe", "job probe (medium)\n  echo\n"},
      {"data d\n    value\n        QN x = 1\n", at("Names beginning with 'QN ' are reserved", 3)},
      {"data d\n    path\n        QN  x = y\n", at("Names beginning with 'QN ' are reserved", 3)},
      {"data d\n    value\n        QNx = 1\n        QN = 1\n" + probe("d", {"QNx", "QN"}), "",
       "probe", "job probe (medium)\n  echo | 1 | 1\n"},
      {"data d\n    value\n        x = 1\n    path\n        x = a\n",
       at("The name x has already been assigned to non-path data", 5)},
      {"data d\n    path\n        x = a\n    value\n        x = 1\n",
       at("The name x has already been assigned to non-value data", 5)},
      {"data d\n    path\n        x = a\\b\n        x = ../c/./d\n" + probe("d", {"x"}), "",
       "probe",
       "job probe (medium)\n  echo | a/b | ../c/d\n"},
      {"data d\n    path\n        x = /usr/include\n",
       at("Files in a data path values cannot have absolute paths", 3)},
      {"data d\n    path\n        x = \\usr\n",
       at("Files in a data path values cannot have absolute paths", 3)},
      {"data d\n    path\n        x = "
           "../../../../../../../../../../../../../../../../../../../../x\n",
       at("The path could not be normalized, the path points above the root", 3)},
  });
}

// Values and paths merge by member name, a file list needs a name, and job, step and project
// blocks are refused as data.
TEST(ScriptData, Includes) {
  const std::string values = "data v\n    value\n        x = 1\n        y = 2\n";
  const std::string paths = "data p\n    path\n        x = a\n";
  const std::string files = "file list f\n    file\n        a.c\n";
  // Including a block twice repeats its members, 1 | 1 | 2 | 2; a path member and a file list
  // under one name combine with the path first, x.c | a.c, while a value member of that name
  // refuses the list.
  run_script_cases({
      {values + paths + "data d\n    include with name all\n        v\n" + probe("d", {"all"}), "",
       "probe", "job probe (medium)\n  echo | 1 | 2\n"},
      {values + "data d\n    include\n        v\n        v\n" + probe("d", {"x", "y"}), "", "probe",
       "job probe (medium)\n  echo | 1 | 1 | 2 | 2\n"},
      {values + "data d\n    include\n        w\n", at("Cannot find block w", 7)},
      {values + "data d\n    include\n        v \n", at("Cannot find block v ", 7)},
      {"data d\n    include\n        d\n", at("The data block cannot include itself", 3)},
      {values + paths + "data d\n    include with name all\n        v\n        p\n",
       at("Cannot add the path x to the non-path member all", 11)},
      {values + paths + "data d\n    include with name all\n        p\n        v\n",
       at("Cannot add the value x to the non-value member all", 11)},
      {values + paths + "data d\n    include\n        v\n    include with name x\n        p\n",
       at("Cannot add the path x to the non-path member x", 12)},
      {files + "data d\n    include\n        f\n",
       at("The file list f cannot be included without a name", 6)},
      {files + "data d\n    include with name sources\n        f\n        f\n" +
           probe("d", {"sources"}),
       "", "probe", "job probe (medium)\n  echo | a.c | a.c\n"},
      {files + "data d\n    path\n        sources = x.c\n    include with name sources\n" +
           "        f\n" +
           probe("d", {"sources"}),
       "", "probe", "job probe (medium)\n  echo | x.c | a.c\n"},
      {files + "data d\n    value\n        sources = x.c\n    include with name sources\n"
               "        f\n",
       at("Cannot add a file list to the non-path member sources", 8)},
      {"job j\n    machine\n        h\ndata d\n    include\n        j\n",
       at("Cannot include block j as data", 6)},
      {"step s\ndata d\n    include\n        s\n", at("Cannot include block s as data", 4)},
      {"project p\ndata d\n    include\n        p\n", at("Cannot include block p as data", 4)},
      {"file list ../f\n    file\n        ../../../../../../../../../../../../../../../../x\n"
       "data d\n    include with name x\n        ../f\n",
       at("The path could not be normalized, the path points above the root", 6)},
  });
}

}  // namespace
}  // namespace quorl::test
