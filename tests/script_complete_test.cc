// Whole scripts as users write them: several files in several directories, every kind of block
// working together. The block tests check each message; these check that the pieces fit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "script_run.h"

namespace quorl::test {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// One row: the files written into a fresh directory (build.txt is the one run) and the
// error text, with "@" for the directory; "" when the script must parse. A script that parses
// is run again with `--job target`, and `ran` is what that did (what_ran).
struct CompleteCase {
  // Label streamed after every failed expectation of the row, so the failing case can be found in
  // the test output.
  std::string what;
  // Relative names with their contents; only the entry named exactly build.txt stays in memory,
  // and every other entry is written below the row's directory before the run.
  Files files;
  // Holds only the message chain, since parse_failure adds the rest of the expected output around
  // it; empty selects the branch that runs a target instead.
  std::string error;
  // Passed to run_target; every parsing row here names one, either a project such as main or, in
  // the last row, a data block.
  std::string target = {};
  // Compared in full with run_target's result; rows spell it out or build it with missing_inputs
  // from pairs of file and job.
  std::string ran = {};
};

// Expectations are non-fatal, so one failing row does not hide the others, and each message names
// the row by its label.
void run_complete_cases(const std::vector<CompleteCase>& cases) {
  // Created once and shared by every row; only its get() result reaches run_target, while the
  // first parse goes through run_script with the directory alone.
  TableQuorld quorld;
  for (const CompleteCase& row : cases) {
    // Declared inside the loop, so each row writes into its own directory and one row's scripts
    // are not found by another row's imports.
    TempDir dir;
    // Stays empty when a row lists no build.txt, and run_script is then handed an empty main
    // script.
    std::string main;
    for (const auto& [name, content] : row.files) {
      // Only this exact name is held back; a build.txt below a subdirectory is written like any
      // other file.
      if (name == "build.txt") {
        main = content;
        continue;
      }
      // Nested names such as lib/sub/jobs.txt are joined onto the directory as given, so imports
      // between them resolve by that layout.
      write_file(dir / name, content);
    }
    // The main text is passed on its own; the directory holds only the scripts it imports.
    RunResult result = run_script(dir, main);
    // A row with no expected error must parse and is then run against its target; a row with an
    // error checks the output and exit status and goes no further.
    if (row.error.empty()) {
      // What follows scheduling belongs to the run, not to the script.
      EXPECT_TRUE(went_on_to_scheduling(result.out)) << row.what << "\n" << result.out;
      // Checked beside went_on_to_scheduling: a "Cannot parse" anywhere in the output fails the
      // row even when scheduling was reached.
      EXPECT_EQ(result.out.find("Cannot parse"), std::string::npos) << row.what << result.out;
      // Copied because row is const; the removal below works on this copy.
      Files imported = row.files;
      // run_target takes the main text as its own argument, so build.txt is dropped from the
      // imported list; erase_if removes every entry of that name.
      std::erase_if(imported, [](const auto& file) { return file.first == "build.txt"; });
      // A second parse, this time naming row.target, instead of reusing the run above; its
      // returned string is what that target's run produced.
      const std::string got = run_target(quorld.get(), main, row.target, imported);
      // Exact equality, so the order of job lines and of missing inputs in the expected text
      // matters.
      EXPECT_EQ(got, row.ran) << row.what;
    } else {
      // The whole output must equal what parse_failure builds for this directory and message
      // chain, so any extra or missing text fails the row.
      EXPECT_EQ(result.out, parse_failure(dir, row.error)) << row.what;
      // A failed parse must exit with status 1; the parsing branch checks no exit status.
      EXPECT_EQ(result.exit_status, 1) << row.what;
    }
  }
}

// Imported by compiler.txt beside it, so MAIN reaches it through that import and again through
// ./common/../common/machines.txt; it defines the machines farm and lab, with comments and blank
// lines between blocks and lab holding both a path block and a path list block.
const char* const MACHINES =
    "# Build machines shared by every project.\n"
    "machine farm\n"
    "    path list\n"
    "        qn://farm1.example.com\n"
    "        qns://farm2.example.com:5018/\n"
    "\n"
    "# Only reachable through the gateway.\n"
    "machine lab\n"
    "    path\n"
    "        qns://gateway.example.com\n"
    "        qni://lab-box-7\n"
    "    path list\n"
    "        qn://lab-direct.example.com:6000\n";

// Written to common/compiler.txt. Its data block assigns flags twice and keeps trailing blanks,
// quotes and extra "=" inside values, beside paths with ".." and backslashes; the steps use
// singular and plural keywords and all three command flavours, and build library hands its
// parameters to compile each and archive by position: compiler to cc, options to flags, files to
// sources.
const char* const COMPILER =
    "import machines.txt\n"
    "\n"
    "data compiler\n"
    "    value\n"
    "        cc = gcc\n"
    "        flags = -O2\n"
    "        flags = -Wall   \n"
    "        defines = -DVERSION=\"1.0\" -DEXTRA=a=b\n"
    "    path\n"
    "        headers = ../include\n"
    "        generated = ../build/../gen\n"
    "        windows = ..\\include\\win\n"
    "\n"
    "# One compiler run per source, in the directory of the source.\n"
    "step compile each\n"
    "    parameters\n"
    "        cc\n"
    "        flags\n"
    "        sources\n"
    "    commands ignore errors\n"
    "        mkdir -p <<enumerate, directory name>sources>\n"
    "    command complete with error\n"
    "        <cc> <flags>\n"
    "            -c <<enumerate, required>sources>\n"
    "            -o <<enumerate along, base name>sources>.o\n"
    "\n"
    "step archive\n"
    "    parameter\n"
    "        archive\n"
    "        objects\n"
    "    commands break on error\n"
    "        ar rcs <archive> <<required>objects>\n"
    "        printenv\n"
    "            <<environment>PATH>\n"
    "\n"
    "step build library\n"
    "    parameters\n"
    "        compiler\n"
    "        options\n"
    "        files\n"
    "        library\n"
    "        objects\n"
    "    include step compile each\n"
    "        compiler\n"
    "        options\n"
    "        files\n"
    "    includes steps archive\n"
    "        library\n"
    "        objects\n";

// Written to lib/files.txt, so its entries resolve against lib: the first row expects
// ../include/parse.h as include/parse.h and sub\print.c as lib/sub/print.c. library sources pulls
// in library headers, and data library includes the compiler data and exposes library sources as
// the member sources.
const char* const LIBRARY_FILES =
    "file list library headers\n"
    "    files\n"
    "        ../include/parse.h\n"
    "        ..\\include\\print.h\n"
    "\n"
    "file list library sources\n"
    "    file\n"
    "        parse.c\n"
    "        sub\\print.c\n"
    "    include\n"
    "        library headers\n"
    "\n"
    "data library\n"
    "    include\n"
    "        compiler\n"
    "    includes with name sources\n"
    "        library sources\n"
    "    paths\n"
    "        archive = ../out/libq.a\n"
    "        objects = ../out/parse.o\n"
    "        objects = ../out/print.o\n";

// Imports compiler.txt and files.txt, then all three scripts again under other spellings: dot
// segments, a backslash and a leading separator. Reading any of them a second time would declare
// its names again, so the script parsing shows each spelling is taken for the same script. The
// jobs cover machine lists, an inline host with port, every file set keyword, environment blocks
// and step includes; project main builds everything, which builds libq and program.
const char* const MAIN =
    "# The library and the program that uses it.\n"
    "import common/compiler.txt\n"
    "import lib/files.txt\n"
    "# Already read through compiler.txt and above: each is read once.\n"
    "import ./common/../common/machines.txt\n"
    "import common\\compiler.txt\n"
    "import /lib//files.txt\n"
    "\n"
    "job libq\n"
    "    machine\n"
    "        farm\n"
    "        lab\n"
    "    include data\n"
    "        library\n"
    "    include input\n"
    "        library sources\n"
    "    outputs\n"
    "        out/libq.a\n"
    "    failed outputs\n"
    "        out/errors.log\n"
    "    environment prefix\n"
    "        PATH = /opt/gcc/bin:\n"
    "    environment suffix\n"
    "        LD_LIBRARY_PATH = :/opt/gcc/lib\n"
    "    environment replace\n"
    "        LANG = C\n"
    "        TZ\n"
    "    development environment gcc 13\n"
    "    concurrency high\n"
    "    include step build library\n"
    "        cc\n"
    "        flags\n"
    "        sources\n"
    "        archive\n"
    "        objects\n"
    "    commands break on error\n"
    "        <cc> --version\n"
    "        ls <<enumerate>sources> <<enumerate within sources, file name>objects>\n"
    "\n"
    "job program\n"
    "    machines\n"
    "        farm\n"
    "        build-host.example.com:5020\n"
    "    include data with name libraries\n"
    "        library sources\n"
    "    includes data\n"
    "        compiler\n"
    "    value\n"
    "        QNx = not reserved\n"
    "    path\n"
    "        program = out/program\n"
    "        main = src/main.c\n"
    "    inputs\n"
    "        src/main.c\n"
    "        out/libq.a\n"
    "    include inputs\n"
    "        library headers\n"
    "    output\n"
    "        out/program\n"
    "    commands break on error\n"
    "        <cc> <flags> -I <headers> -o <program> <main> out/libq.a\n"
    "\n"
    "job program tests\n"
    "    machine\n"
    "        lab\n"
    "    inputs\n"
    "        out/program\n"
    "    concurrency low\n"
    "    command ignore error\n"
    "        ./out/program --self-test\n"
    "\n"
    "project everything\n"
    "    build\n"
    "        libq\n"
    "        program\n"
    "    tests\n"
    "        program tests\n"
    "\n"
    "project main\n"
    "    builds\n"
    "        everything\n";

// Every row here has an empty error, so each must parse and then its target is run.
TEST(ScriptComplete, ScriptsThatParse) {
  // In the first row the run stops at missing inputs, each paired with the job that needs it and
  // written from the root directory. In the import chain row, out = ../out/parser.c in
  // common/defs.txt resolves to out/parser.c, whose directory name is shown as ../../out, relative
  // to tools/gen where the job is declared. The last row parses although a.txt and b.txt import
  // each other, and its target all is a data block, so the run answers with the client error.
  run_complete_cases({
      {"a library and a program over three directories",
       {{"common/machines.txt", MACHINES},
        {"common/compiler.txt", COMPILER},
        {"lib/files.txt", LIBRARY_FILES},
        {"build.txt", MAIN}},
       "", "main",
       missing_inputs({{"include/parse.h", "libq"},
                       {"include/print.h", "libq"},
                       {"lib/parse.c", "libq"},
                       {"lib/sub/print.c", "libq"},
                       {"src/main.c", "program"}})},
      {"imports chained through sibling directories with both separators",
       {{"tools/gen/gen.txt",
         "import ..\\..\\common\\defs.txt\n"
         "file list generated\n"
         "    files\n"
         "        out/parser.c\n"
         "job generate\n"
         "    machine\n"
         "        h\n"
         "    include data\n"
         "        defaults\n"
         "    include output\n"
         "        generated\n"
         "    commands break on error\n"
         "        bison -o <<directory name>out> grammar.y\n"},
        {"common/defs.txt",
         "data defaults\n"
         "    path\n"
         "        out = ../out/parser.c\n"},
        {"build.txt",
         "import tools/gen/gen.txt\n"
         "import common/defs.txt\n"
         "import tools/../common/./defs.txt\n"
         "import /tools\\gen/gen.txt\n"
         "data parser\n"
         "    include\n"
         "        defaults\n"
         "    include with name sources\n"
         "        generated\n"
         "project main\n"
         "    build\n"
         "        generate\n"}},
       "", "main", "job generate (medium)\n  bison -o ../../out grammar.y\n"},
      {"steps spread over imports, bound to a job's data",
       {{"steps/c.txt",
         "step cc\n"
         "    parameters\n"
         "        in\n"
         "        out\n"
         "    commands break on error\n"
         "        cc -c <in> -o <out>\n"},
        {"steps/link.txt",
         "import c.txt\n"
         "step build and link\n"
         "    parameters\n"
         "        sources\n"
         "        objects\n"
         "        program\n"
         "    include step cc\n"
         "        sources\n"
         "        objects\n"
         "    commands break on error\n"
         "        cc -o <program>\n"
         "            <<enumerate>objects>\n"},
        {"build.txt",
         "import steps/link.txt\n"
         "import steps/c.txt\n"
         "machine m\n"
         "    path\n"
         "        qn://m\n"
         "job main\n"
         "    machine\n"
         "        h\n"
         "    path\n"
         "        sources = a.c\n"
         "        objects = a.o\n"
         "        program = a.out\n"
         "    include step cc\n"
         "        sources\n"
         "        objects\n"
         "    include steps build and link\n"
         "        sources\n"
         "        objects\n"
         "        program\n"}},
       "", "main", "job main (medium)\n  cc -c a.c -o a.o\n"},
      {"every file list, data block and job in a subdirectory script",
       {{"sub/all.txt",
         "file list a\n"
         "    file\n"
         "        a.c\n"
         "file list b\n"
         "    include\n"
         "        a\n"
         "    files\n"
         "        b.c\n"
         "data d\n"
         "    include with name srcs\n"
         "        a\n"
         "        b\n"
         "    value\n"
         "        x = 1\n"
         "job sub job\n"
         "    machine\n"
         "        qn-host\n"
         "    include data\n"
         "        d\n"
         "    include input\n"
         "        b\n"
         "    commands break on error\n"
         "        cat <<enumerate>srcs>\n"},
        {"build.txt",
         "import sub/all.txt\n"
         "data e\n"
         "    include\n"
         "        d\n"
         "    value\n"
         "        x = 2\n"
         "project main\n"
         "    build\n"
         "        sub job\n"}},
       "", "main", missing_inputs({{"sub/a.c", "sub job"}, {"sub/b.c", "sub job"}})},
      {"scripts written on another system: byte-order mark, CRLF, no final line end",
       {{"win/w.txt",
         "\xef\xbb\xbf" "data win\r\n    value\r\n        # a comment in a block\r\n\r\n"
         "        x = 1\r\n    path\r\n        p = a\\b\r\nfile list wl\r\n    file\r\n"
         "        c.c"},
        {"empty/e.txt", ""},
        {"build.txt",
         "import win/w.txt\nimport empty/e.txt\n\njob j\n    machine\n        h\n\n"
         "    # inputs below\n    include data\n        win\n    include data with name srcs\n"
         "        wl\n    include input\n        wl\n    command break on error\n"
         "        a <x>\n            <<enumerate>srcs>\n\n            <p>\nproject t\n"
         "    tests\n        j\nproject main\n    build\n        t\n    test\n        j\n"
         "        t"}},
       "", "main", missing_inputs({{"win/c.c", "j"}})},
      {"two scripts importing each other, and two files of one name in two directories",
       {{"lib/a.txt", "import b.txt\nimport ../app/common.txt\ndata a\n"},
        {"lib/b.txt", "import a.txt\nimport common.txt\ndata b\n"},
        {"lib/common.txt", "data lib common\n"},
        {"app/common.txt", "data app common\n    include\n        lib common\n"},
        {"build.txt", "import lib/a.txt\nimport lib/b.txt\ndata all\n    include\n"
                      "        a\n        b\n        app common\n"}},
       "", "all", "Cannot start the client, error all is not a job or project\n"},
  });
}

// Each expected error is a chain: the failing file and line first, then every importer with the
// line of its import, ending at build.txt.
TEST(ScriptComplete, ErrorsDeepInImports) {
  // Gets 64 parent segments, more than lib/data.txt lies below the directory, so normalizing the
  // path built from it must fail.
  std::string climb;
  for (int i = 0; i < 64; ++i) climb += "../";
  run_complete_cases({
      {"a step missing three scripts down",
       {{"lib/sub/jobs.txt",
         "job j\n"
         "    machine\n"
         "        h\n"
         "    include step missing\n"},
        {"lib/all.txt", "# all jobs\nimport sub/jobs.txt\n"},
        {"build.txt", "data d\nimport lib/all.txt\n"}},
       "The step missing could not be found, file @/lib/sub/jobs.txt, line 4,\n"
       "imported from, file @/lib/all.txt, line 2,\n"
       "imported from, file @/build.txt, line 2"},
      {"a block failing at the end of an imported script",
       {{"lib/jobs.txt", "job j\n    concurrency low\n\n# trailing comment\n"},
        {"build.txt", "import lib/jobs.txt\nproject main\n"}},
       "At least one machine must be specified for each job, file @/lib/jobs.txt, line 2,\n"
       "imported from, file @/build.txt, line 1"},
      {"a missing script imported from a subdirectory",
       {{"lib/a.txt", "data d\nimport missing.txt\n"}, {"build.txt", "import lib/a.txt\n"}},
       "Cannot open script @/lib/missing.txt, error 2,\n"
       "imported from, file @/lib/a.txt, line 2,\n"
       "imported from, file @/build.txt, line 1"},
      {"a name declared in two imported scripts",
       {{"a/defs.txt", "data shared\n"},
        {"b/defs.txt", "file list shared\n"},
        {"build.txt", "import a/defs.txt\nimport b/defs.txt\n"}},
       "File list name shared already used, file @/b/defs.txt, line 1,\n"
       "imported from, file @/build.txt, line 2"},
      {"an error after a good import is the main script's own",
       {{"lib/ok.txt", "file list f\n    file\n        a.c\n"},
        {"build.txt", "import lib/ok.txt\nimport lib/./ok.txt\njob j\n    machine\n        h\n"
                      "    include input\n        g\n"}},
       "Unknown file list g, file @/build.txt, line 7"},
      {"a path above the root in an imported script",
       {{"lib/data.txt", "data d\n    path\n        p = " + climb + "x\n"},
        {"build.txt", "import lib/data.txt\n"}},
       "The path could not be normalized, the path points above the root, file @/lib/data.txt, "
       "line 3,\nimported from, file @/build.txt, line 1"},
  });
}

}  // namespace
}  // namespace quorl::test
