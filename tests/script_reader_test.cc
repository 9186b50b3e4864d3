// The script reader seen from outside: line ends, encodings, indentation and paths.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "script_run.h"

namespace quorl::test {
namespace {

// A script with NUL bytes in it.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  // Takes N-1 bytes, so embedded NULs stay while the literal's closing NUL is dropped;
  // bytes("a\0b") is three bytes long.
  return std::string(text, N - 1);
}

const std::string NON_UTF8 = "Non-UTF-8 character in file @/build.txt, line ";
const std::string NON_TEXT = "Non-text character in file @/build.txt, line ";

// Quotes the line as the reader kept it, so bytes the reader drops are absent and kept bytes
// appear as given.
std::string unrecognized(const std::string& line, int number) {
  return "Unrecognized line " + line + ", file @/build.txt, line " + std::to_string(number);
}

TEST(ScriptReader, LineEndsNumberLinesAlike) {
  run_script_cases({
      {"project a\n\nxyz\n", unrecognized("xyz", 3)},
      {"project a\r\rxyz\r", unrecognized("xyz", 3)},
      {"project a\r\n\r\nxyz\r\n", unrecognized("xyz", 3)},
      {"project a\r\n\rxyz\n", unrecognized("xyz", 3)},
      // A carriage return pairs only with a line feed right behind it.
      {"project a\rproject b\nxyz\n", unrecognized("xyz", 3)},
      {"project a\x0Bxyz", unrecognized("xyz", 2)},
      {"project a\x0Cxyz", unrecognized("xyz", 2)},
      {"project a\xC2\x85xyz", unrecognized("xyz", 2)},
      {"project a\xE2\x80\xA8xyz", unrecognized("xyz", 2)},
      {"project a\xE2\x80\xA9xyz", unrecognized("xyz", 2)},
      {"project a\nxyz", unrecognized("xyz", 2)},  // no final line end
      {"project a", "", "a", no_jobs("a")},
      {"", "", "main", not_found("main")},
  });
}

// Some byte sequences vanish wherever they stand, yet between blanks they still break the
// indentation. Other control bytes are refused even inside comments. Tabs and the other kept bytes
// only make the line unrecognized.
TEST(ScriptReader, CharactersKeptDroppedAndRefused) {
  run_script_cases({
      {"\xEF\xBB\xBFproject a\nxyz\n", unrecognized("xyz", 2)},
      {"xy\xEF\xBB\xBFz\n", unrecognized("xyz", 1)},
      {"  \xEF\xBB\xBF  project a\n", "Invalid indention file @/build.txt, line 1"},
      {"x\x1Ay\x1Az\n", unrecognized("xyz", 1)},
      {"project a\nxy\x1Bz\n", NON_TEXT + "2"},
      {bytes("project a\n\x00\n"), NON_TEXT + "2"},
      {"\x1F", NON_TEXT + "1"},
      {"# a comment with \x1B\n", NON_TEXT + "1"},
      {"\tproject a\n", unrecognized("\tproject a", 1)},
      {"x\x7F\n", unrecognized("x\x7F", 1)},
      {"x\xC2\xA9\n", unrecognized("x\xC2\xA9", 1)},
      {"x\xE2\x82\xAC\n", unrecognized("x\xE2\x82\xAC", 1)},
      {"x\xE2\x80\x93y\n", unrecognized("x\xE2\x80\x93y", 1)},
      {"x\xEF\xBB\xBE\n", unrecognized("x\xEF\xBB\xBE", 1)},
      {"x\xEF\xBC\x81\n", unrecognized("x\xEF\xBC\x81", 1)},
      {"x\xF0\x9F\x98\x80\n", unrecognized("x\xF0\x9F\x98\x80", 1)},
      {"project \xC3\xA9t\xC3\xA9\n", "", "\xC3\xA9t\xC3\xA9", no_jobs("\xC3\xA9t\xC3\xA9")},
  });
}

TEST(ScriptReader, StrictUtf8) {
  run_script_cases({
      {"project a\n\xC3\x28\n", NON_UTF8 + "2"},
      {"project a\n\xC3\nx", NON_UTF8 + "2"},
      {"\xED\xA0\x80\n", NON_UTF8 + "1"},          // an encoded surrogate
      {"\xF4\x90\x80\x80\n", NON_UTF8 + "1"},      // above U+10FFFF
      {"\xF5\x80\x80\x80\n", NON_UTF8 + "1"},
      {"\xC0\xAF\n", NON_UTF8 + "1"},              // overlong
      {"\xE0\x80\xAF\n", NON_UTF8 + "1"},
      {"\xF0\x80\x80\xAF\n", NON_UTF8 + "1"},
      {"x\x80\n", NON_UTF8 + "1"},                 // a stray continuation byte
      {"project a\n\xE2\x82", NON_UTF8 + "2"},     // the file ends inside a character
      {bytes("\xFF\xFEp\0r\0o\0"), NON_UTF8 + "1"},  // UTF-16
  });
}

TEST(ScriptReader, BlankAndCommentLinesAreSkipped) {
  run_script_cases({
      {"   \n  # indented comment\nproject a\n    # c\n    build\n#x\n\nxyz\n",
       unrecognized("xyz", 8)},
      {"#\n", "", "main", not_found("main")},
      {"xy#z\n", unrecognized("xy#z", 1)},
      {"project a\n    build\n        \n# between\n    test\n", "", "a", no_jobs("a")},
  });
}

// Runs of plain text and of indentation blanks are taken many bytes at a time: whatever ends a
// run is found at every place in and across those steps, with more of the script after it.
TEST(ScriptReader, WhatEndsARunIsFoundAnywhere) {
  // Keeps bytes after every ending byte, so a run cannot end merely because the script does.
  const std::string after = "\n# a comment long enough to follow every run in one read\n";
  std::vector<ScriptCase> cases;
  // With k from 1 to 33, the ending byte falls at each offset from 1 to 33 of the first line.
  for (size_t k = 1; k <= 33; ++k) {
    const std::string text(k, 'x');
    const std::string blanks(k, ' ');
    cases.push_back({text + "\ty" + after, unrecognized(text + "\ty", 1)});
    cases.push_back({text + "\x7Fy" + after, unrecognized(text + "\x7Fy", 1)});
    cases.push_back({text + "\xC3\xA9y" + after, unrecognized(text + "\xC3\xA9y", 1)});
    cases.push_back({text + "\x1By" + after, NON_TEXT + "1"});
    cases.push_back({text + "\nxyz" + after, unrecognized(text, 1)});
    cases.push_back({blanks + "# c\nxyz" + after, unrecognized("xyz", 2)});
    cases.push_back({blanks + "\x1B" + after, NON_TEXT + "1"});
  }
  run_script_cases(cases);
}

// The 20000-character name must reach the error message whole, as the second row's duplicate-name
// text shows.
TEST(ScriptReader, LongLinesGrowTheBuffer) {
  const std::string name(20000, 'n');
  run_script_cases({
      {"project " + name + "\nxyz\n", unrecognized("xyz", 2)},
      {"project " + name + "\nproject " + name + "\n",
       "The project name " + name + " is in use, file @/build.txt, line 2"},
  });
}

// Relative paths with ".", ".." and doubled slashes are accepted when they end at the file. A path
// ending in "." or "..", or one climbing above the root, is refused as invalid.
TEST(ScriptReader, ScriptPaths) {
  TempDir dir;
  // Every path that reaches this file yields the same parse error, which shows the file was read.
  write_file(dir / "build.txt", "xyz\n");
  mkdir((dir / "sub").c_str(), 0755);
  struct Row {
    std::string path;
    std::string error;
  };
  const Row rows[] = {
      {"sub/../build.txt", unrecognized("xyz", 1)},
      {"./build.txt", unrecognized("xyz", 1)},
      {"sub//..//build.txt", unrecognized("xyz", 1)},
      {"/..", "Invalid path to script"},
      {"/../build.txt", "Invalid path to script"},
      {"sub/..", "Invalid path to script"},
      {"sub/.", "Invalid path to script"},
      {"missing.txt", "Cannot open script @/missing.txt, error 2"},
      {"sub", "Cannot read script @/sub, error 21"},
  };
  // These rows are run directly because each one names its own script path, which parse_failure
  // echoes after "Cannot parse".
  for (const Row& row : rows) {
    RunOptions options;
    options.cwd = dir.path();
    RunResult result = run_program({QUORL_BINARY, "--automated", row.path}, options);
    EXPECT_EQ(result.out, parse_failure(dir, row.error, row.path)) << row.path;
    EXPECT_EQ(result.exit_status, 1) << row.path;
  }
}

// The working directory is a second, empty directory, so only the absolute path can find the
// script; --job a then reports that project a has no jobs.
TEST(ScriptReader, AbsolutePathIsReadAsGiven) {
  TempDir dir;
  TempDir elsewhere;
  write_file(dir / "build.txt", "project a\n");
  RunOptions options;
  options.cwd = elsewhere.path();
  RunResult result =
      run_program({QUORL_BINARY, "--automated", "--job", "a", dir / "build.txt"}, options);
  // The project was read from the file named: running it finds it empty.
  EXPECT_EQ(result.out, "Scheduling jobs\n" + no_jobs("a"));
}

}  // namespace
}  // namespace quorl::test
