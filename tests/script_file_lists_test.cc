// File lists and imports, seen from outside.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "script_run.h"
#include "support/fuzz_seed.h"

namespace quorl::test {
namespace {

std::string at(const std::string& text, int line, const std::string& file = "build.txt") {
  return text + ", file @/" + file + ", line " + std::to_string(line);
}

// A job "probe" on machine h whose inputs are the file list `list`. None of them exists, so
// the run names each as it was resolved.
std::string probe(const std::string& list) {
  return "job probe\n    machine\n        h\n    include input\n        " + list + "\n";
}

TEST(ScriptFileLists, Entries) {
  run_script_cases({
      {"file list f\n    file\n        a.c\n        sub\\b.c\n        ../up.c\n" + probe("f"), "",
       "probe", missing_inputs({{"a.c", "probe"}, {"sub/b.c", "probe"}, {"../up.c", "probe"}})},
      {"file list f\n    files\n        a.c\n    file   \n        b.c\n" + probe("f"), "", "probe",
       missing_inputs({{"a.c", "probe"}, {"b.c", "probe"}})},
      {"file list f\n    x\n", at("Unknown line in file list: x", 2)},
      {"file list f\n    filex\n", at("Unrecognized line filex", 2)},
      {"file list f\n    file a.c\n", at("No parameters allowed for file block", 2)},
      {"file list f\n    include g\n", at("No parameters allowed for include block", 2)},
      {"file list f\n    includesx\n", at("Unrecognized line includesx", 2)},
      {"file list f\n    file\n        /abs/x.c\n",
       at("Files in a file list cannot have absolute paths", 3)},
      {"file list f\n    file\n        \\abs\\x.c\n",
       at("Files in a file list cannot have absolute paths", 3)},
  });
}

TEST(ScriptFileLists, Includes) {
  const std::string g = "file list g\n    file\n        a.c\n";
  run_script_cases({
      {g + "file list f\n    include\n        g\n    includes\n        g\n" + probe("f"), "",
       "probe",
       missing_inputs({{"a.c", "probe"}})},
      {g + "file list f\n    include\n        h\n", at("Unknown file list h", 6)},
      {g + "file list f\n    include\n        g \n", at("Unknown file list g ", 6)},
      {"data d\nfile list f\n    include\n        d\n", at("d not a file list", 4)},
      {"file list f\n    include\n        f\n", at("File list cannot include itself", 3)},
  });
}

TEST(ScriptImports, Statements) {
  run_script_cases({
      {"import\n", at("No file specified to import", 1)},
      {"import   \n", at("No file specified to import", 1)},
      {"import ../../../../../../../../../../../../x"
           "\n",
       at("Attempted to import the invalid path ../../../../../../../../../../../../x", 1)},
      {"import other.txt\n", at("Cannot open script @/other.txt, error 2,\nimported from", 1)},
      {"import other.txt\n    x\n", at("The import block cannot have content", 2)},
  });
}

// Writes `files` (name, content) into a fresh directory, then runs build.txt there. A script
// that parses is run again with `--job target`, and `ran` is what that did (what_ran).
struct ImportCase {
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;  // "" when the script parses
  std::string target = {};
  std::string ran = {};
};

void run_import_cases(const std::vector<ImportCase>& cases) {
  TableQuorld quorld;
  for (const ImportCase& row : cases) {
    TempDir dir;
    std::string main, others;
    for (const auto& [name, content] : row.files) {
      if (name == "build.txt") {
        main = content;
      } else {
        write_file(dir / name, content);
        // The fuzz target keeps every file beside the main one: "lib/a.txt" becomes "liba.txt".
        others += "\n#=> " + name + "\n" + content;
      }
    }
    save_fuzz_seed("script", main + others);
    RunResult result = run_script(dir, main);
    const std::string expected = row.error.empty() ? PARSED : parse_failure(dir, row.error);
    EXPECT_EQ(result.out, expected) << "script: " << main;
    EXPECT_EQ(result.exit_status, 1) << "script: " << main;
    if (!row.error.empty()) continue;
    EXPECT_FALSE(row.target.empty()) << "no target for script: " << main;
    std::vector<std::pair<std::string, std::string>> imported = row.files;
    std::erase_if(imported, [](const auto& file) { return file.first == "build.txt"; });
    const std::string got = run_target(quorld.get(), main, row.target, imported);
    EXPECT_EQ(got, row.ran) << "script: " << main;
  }
}

TEST(ScriptImports, Scripts) {
  const std::string common = "file list sources\n    file\n        main.c\n";
  run_import_cases({
      // Blocks of an imported script are known to the lines after the import.
      {{{"lib/common.txt", common},
        {"build.txt", "import lib/common.txt\ndata d\n    include with name src\n"
                      "        sources\n" + probe("sources")}},
       "", "probe", missing_inputs({{"lib/main.c", "probe"}})},
      // The same script under two spellings is read once.
      {{{"lib/common.txt", common},
        {"build.txt", "import lib/common.txt\nimport ./lib/../lib//common.txt\n"
                      "import lib\\common.txt\n" + probe("sources")}},
       "", "probe", missing_inputs({{"lib/main.c", "probe"}})},
      // A leading separator stays below the importing script's directory.
      {{{"etc/common.txt", common}, {"build.txt", "import /etc/common.txt\n" + probe("sources")}},
       "", "probe", missing_inputs({{"etc/main.c", "probe"}})},
      // Imports in an imported script are relative to that script.
      {{{"lib/a.txt", "import sub/b.txt\n"},
        {"lib/sub/b.txt", "import ../c.txt\n"},
        {"lib/c.txt", common},
        {"build.txt", "import lib/a.txt\nimport lib/c.txt\n" + probe("sources")}},
       "", "probe", missing_inputs({{"lib/main.c", "probe"}})},
      // An imported script that imports the main script reads it again: its names collide.
      {{{"other.txt", "import build.txt\n"}, {"build.txt", "project p\nimport other.txt\n"}},
       at("The project name p is in use", 1) + ",\nimported from" + ", file @/other.txt, line 1" +
           ",\nimported from, file @/build.txt, line 2"},
      // An error in an imported script names both positions, once each.
      {{{"c.txt", "project x\n\nabc\n"},
        {"b.txt", "# b\n\n\n\n\n\nimport c.txt\n"},
        {"build.txt", "import b.txt\n"}},
       at("Unrecognized line abc", 3, "c.txt") + ",\nimported from, file @/b.txt, line 7" +
           ",\nimported from, file @/build.txt, line 1"},
      {{{"c.txt", "data d\n    value\n        = 1\n"}, {"build.txt", "import c.txt\njob j\n"}},
       at("Data has no name", 3, "c.txt") + ",\nimported from, file @/build.txt, line 1"},
      {{{"c.txt", "machine m\n"}, {"build.txt", "import c.txt\n"}},
       at("Machine block may not be empty", 1, "c.txt") +
           ",\nimported from, file @/build.txt, line 1"},
      {{{"c.txt", "project x\n"}, {"build.txt", "project x\nimport c.txt\n"}},
       at("The project name x is in use", 1, "c.txt") +
           ",\nimported from, file @/build.txt, line 2"},
      {{{"c.txt", "\x1b\n"}, {"build.txt", "import c.txt\n"}},
       "Non-text character in file @/c.txt, line 1,\nimported from, file @/build.txt, line 1"},
  });
}

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ScriptImports, AFailureAtTheEndOfALongChainNamesEveryLevelOnce) {
  // Each level's words are added to the text once. Composing the text anew at every level
  // took some 16 s of processor time for this chain; the bound is on processor time, not on
  // the clock, so that a loaded machine does not fail the test.
  constexpr int DEPTH = 16000;
#ifdef __SANITIZE_ADDRESS__
  constexpr double CPU_SECONDS = 30;  // the sanitized build reads each level several times slower
#else
  constexpr double CPU_SECONDS = 6;
#endif
  TempDir dir;
  for (int i = 1; i < DEPTH; ++i) {
    write_file(dir / (std::to_string(i) + ".txt"),
               i + 1 < DEPTH ? "import " + std::to_string(i + 1) + ".txt\n" : "bogus\n");
  }
  write_file(dir / "build.txt", "import 1.txt\n");
  RunOptions options;
  options.cwd = dir.path();
  options.descriptor_limit = rlimit{DEPTH + 100, DEPTH + 100};  // every level holds its file open
  options.timeout_seconds = 120;
  const double cpu_before = children_cpu_seconds();
  RunResult result = run_program({QUORL_BINARY, "--automated", "build.txt"}, options);
  EXPECT_LT(children_cpu_seconds() - cpu_before, CPU_SECONDS);
  std::string expected = at("Unrecognized line bogus", 1, std::to_string(DEPTH - 1) + ".txt");
  for (int i = DEPTH - 2; i >= 1; --i) expected += ",\nimported from, file @/" + std::to_string(i) + ".txt, line 1";
  expected += ",\nimported from, file @/build.txt, line 1";
  EXPECT_EQ(result.out, parse_failure(dir, expected));
  EXPECT_EQ(result.exit_status, 1);
}

}  // namespace
}  // namespace quorl::test
