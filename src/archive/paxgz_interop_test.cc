// Our archives against the tools a user has: GNU tar, bsdtar and Python's tarfile, both ways.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

#include "archive/paxgz_test_support.h"
#include "archive/paxgz_tree_source.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

// Three 60-byte directory names; fixture_entries creates each as its own directory entry, with the
// earlier names as its prefix.
const std::string D1(60, 'd'), D2(60, 'e'), D3(60, 'f');
const std::string DEEP = D1 + "/" + D2 + "/" + D3;  // 182 bytes: longer than the prefix field
// At 120 bytes this name alone is longer than the 100-byte ustar name field, so "plain/" plus it
// cannot sit in that field.
const std::string LONG_NAME(120, 'n');
// At 150 bytes the target is longer than the 100-byte ustar linkname field.
const std::string LONG_TARGET(150, 't');
const std::string NON_ASCII = "caf\xc3\xa9 \xe2\x82\xac.txt";
// Both are longer than the 32-byte ustar uname and gname fields; the listing checks expect them
// back whole.
const std::string BIG_OWNER(40, 'u'), BIG_GROUP(33, 'g');

// Exactly one 512-byte block, so it needs no padding; byte i is i*7 truncated to a char (byte 37
// is 259, stored as 3), so a shifted or misplaced block would not compare equal.
std::string block_content() {
  std::string s(512, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 7);
  return s;
}

// The regular files of the fixture and their contents.
std::vector<std::pair<std::string, std::string>> fixture_files() {
  // "owned" and "frac" are also the keys that fixture_entries and make_tree use to give those two
  // files their special ids and times.
  return {{"plain/empty", ""},
          {"plain/block512", block_content()},
          {"plain/" + LONG_NAME, "long name"},
          {DEEP + "/deep.txt", "deep"},
          {NON_ASCII, "utf8"},
          {"owned", "owned"},
          {"frac", "fraction"}};
}

// run_program takes a path, so tools are looked up in PATH here.
std::string tool_path(const std::string& tool) {
  // The shell's command -v prints the resolved path and exits nonzero when the tool is not found.
  RunResult found = run_program({"/bin/sh", "-c", "command -v " + tool});
  std::string path = found.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  // When the lookup fails the bare name is returned; tool_available then reports the tool as
  // missing, and run_program receives the bare name.
  return found.exit_status == 0 ? path : tool;
}

RunResult run_tool(std::vector<std::string> argv) {
  argv[0] = tool_path(argv[0]);
  return run_program(argv);
}

// A tool counts as present only when the lookup produced a path, which contains a slash.
bool tool_available(const std::string& tool) { return tool_path(tool).find('/') != std::string::npos; }

// Checks each regular file's content and that lstat finds it, then the symlink's target.
void expect_fixture_extracted(const std::string& root, const std::string& tool) {
  for (const auto& [path, content] : fixture_files()) {
    EXPECT_EQ(read_file(root + "/" + path), content) << tool << ": " << path;
    struct stat info;
    EXPECT_EQ(lstat((root + "/" + path).c_str(), &info), 0) << tool << ": " << path;
  }
  // readlink does not add a terminating NUL and returns -1 on failure; the length guard turns a
  // failure into an empty string, so the comparison fails instead of building a string with a
  // negative size.
  char target[256] = {};
  ssize_t length = readlink((root + "/longlink").c_str(), target, sizeof target - 1);
  EXPECT_EQ(std::string(target, length < 0 ? 0 : size_t(length)), LONG_TARGET) << tool;
}

// Builds the same tree as fixture_files for our writer: one directory entry per DEEP level, ahead
// of the files, then the symlink.
std::vector<TestEntry> fixture_entries() {
  auto dir = [](const std::string& prefix, const std::string& name) {
    TestEntry e;
    e.prefix = prefix;
    e.name = name;
    e.type = '5';
    e.mode = 0755;
    return e;
  };
  std::vector<TestEntry> entries = {dir("", "plain"), dir("", D1), dir(D1, D2), dir(D1 + "/" + D2, D3)};
  for (const auto& [path, content] : fixture_files()) {
    TestEntry e;
    // Splits at the last slash: "plain/empty" gives prefix "plain" and name "empty", while "owned"
    // has no slash and gives prefix "" and name "owned".
    size_t slash = path.rfind('/');
    e.prefix = slash == std::string::npos ? "" : path.substr(0, slash);
    e.name = slash == std::string::npos ? path : path.substr(slash + 1);
    e.content = content;
    e.uname = "builder";
    e.gname = "builders";
    e.atime_sec = 1700000100;
    // 3000000 is larger than 07777777 (2097151), the largest value a 7-digit octal ustar id field
    // holds. With the default seconds, the half second makes the Python listing expect
    // 1700000000500 ms.
    if (e.name == "owned") {
      e.uid = 3000000;
      e.gid = 3000001;
      e.uname = BIG_OWNER;
      e.gname = BIG_GROUP;
      e.mtime_nsec = 500000000;
    }
    // The listing rounds 1600000000.123456789 s to 1600000000123 ms.
    if (e.name == "frac") {
      e.mtime_sec = 1600000000;
      e.mtime_nsec = 123456789;
    }
    entries.push_back(e);
  }
  // The link gets no user or group names, so the listing expects empty name columns with the
  // default ids 1000.
  TestEntry link;
  link.name = "longlink";
  link.type = '2';
  link.link = LONG_TARGET;
  link.mode = 0777;
  entries.push_back(link);
  return entries;
}

// Prints one line per member, with its fields joined by '|': the name without a trailing slash,
// the type, size, uid, gid, user and group names, the mtime in rounded milliseconds, and the link
// target.
const char* PYTHON_LIST = R"(
import sys, tarfile
with tarfile.open(sys.argv[1], 'r:gz') as t:
    for m in t.getmembers():
        print('|'.join([m.name.rstrip('/'), m.type.decode(), str(m.size), str(m.uid), str(m.gid),
                        m.uname, m.gname, str(int(round(m.mtime * 1000))), m.linkname]))
)";

const char* PYTHON_EXTRACT = R"(
import sys, tarfile
with tarfile.open(sys.argv[1], 'r:gz') as t:
    t.extractall(sys.argv[2], filter='tar')
)";

TEST(PaxgzInterop, ToolsReadOurArchives) {
  TempDir dir;
  WriteResult written = write_archive(fixture_entries());
  ASSERT_TRUE(written.ok);
  std::string archive = dir / "ours.tgz";
  write_file(archive, written.archive);

  RunResult listed = run_tool({"python3", "-c", PYTHON_LIST, archive});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  // The closing "|\n" also checks that the link target is empty and that the line ends there.
  EXPECT_NE(listed.out.find("owned|0|5|3000000|3000001|" + BIG_OWNER + "|" + BIG_GROUP + "|1700000000500|\n"),
            std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("frac|0|8|1000|1000|builder|builders|1600000000123|\n"), std::string::npos);
  EXPECT_NE(listed.out.find("longlink|2|0|1000|1000|||1700000000000|" + LONG_TARGET + "\n"), std::string::npos);
  EXPECT_NE(listed.out.find(DEEP + "/deep.txt|0|4|"), std::string::npos);
  EXPECT_NE(listed.out.find("plain/" + LONG_NAME + "|0|9|"), std::string::npos);
  EXPECT_NE(listed.out.find(NON_ASCII + "|0|4|"), std::string::npos);
  EXPECT_NE(listed.out.find("plain/block512|0|512|"), std::string::npos);

  // --numeric-owner makes GNU tar print the ids rather than names; an empty stderr means it
  // printed no warning about any header.
  RunResult gnu_list = run_tool({"tar", "--numeric-owner", "-tvzf", archive});
  ASSERT_EQ(gnu_list.exit_status, 0) << gnu_list.err;
  EXPECT_NE(gnu_list.out.find("3000000/3000001"), std::string::npos) << gnu_list.out;
  EXPECT_EQ(gnu_list.err, "");

  struct Extractor {
    std::string tool;
    std::vector<std::string> argv;
  } extractors[] = {
      {"tar", {"tar", "-xzf", archive, "-C", dir / "gnu"}},
      {"bsdtar", {"bsdtar", "-xzf", archive, "-C", dir / "bsd"}},
      {"python3", {"python3", "-c", PYTHON_EXTRACT, archive, dir / "python"}},
  };
  // A missing tool counts as a failure rather than a skip, and the loop goes on to check the other
  // tools.
  for (const Extractor& x : extractors) {
    if (!tool_available(x.tool)) {
      ADD_FAILURE() << x.tool << " is missing: run scripts/setup.sh";
      continue;
    }
    std::string out = x.argv.back();
    // tar's -C needs an existing directory; Python's extractall creates its target itself.
    if (x.tool != "python3") mkdir(out.c_str(), 0755);
    RunResult result = run_tool(x.argv);
    EXPECT_EQ(result.exit_status, 0) << x.tool << ": " << result.err;
    expect_fixture_extracted(out, x.tool);
  }
}

// Makes the fixture on disk, as a user's tree would be.
void make_tree(const std::string& root) {
  for (const auto& [path, content] : fixture_files()) write_file(root + "/" + path, content);
  ASSERT_EQ(symlink(LONG_TARGET.c_str(), (root + "/longlink").c_str()), 0);
  // For utimensat, times[0] is the access time and times[1] the modification time, with
  // nanoseconds.
  timespec times[2] = {{1700000000, 0}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/frac").c_str(), times, 0), 0);
  // Only root can chown to other ids, so the ids are set, and later checked, only when the test
  // runs as root.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((root + "/owned").c_str(), 3000000, 3000001), 0);
  }
}

// Stores the tree under "." and gives the member whose name ends in "owned" the 40- and 33-byte
// names; the tools get their names from the system instead.
const char* PYTHON_CREATE = R"(
import sys, tarfile
def named(info):
    if info.name.endswith('owned'):
        info.uname = 'u' * 40
        info.gname = 'g' * 33
    return info
with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:
    t.add(sys.argv[2], arcname='.', filter=named)
)";

// Matches on the last path component only, so a member stored as "./frac" is still found.
const PaxgzHeader* find_header(const ReadResult& read, const std::string& last) {
  for (const PaxgzHeader& h : read.headers) {
    if (!h.components.empty() && h.component(h.components.back()) == last) return &h;
  }
  return nullptr;
}

TEST(PaxgzInterop, WeReadToolArchives) {
  TempDir dir;
  make_tree(dir / "src");
  struct Maker {
    std::string tool;
    std::vector<std::string> argv;
    // Python keeps mtime as a float, so its archive gets only a nanosecond value near the real
    // one, checked within 1000 ns.
    bool exact_fraction;
  } makers[] = {
      {"tar", {"tar", "--format=pax", "-czf", dir / "gnu.tgz", "-C", dir / "src", "."}, true},
      {"bsdtar", {"bsdtar", "--format=pax", "-czf", dir / "bsd.tgz", "-C", dir / "src", "."}, true},
      {"python3", {"python3", "-c", PYTHON_CREATE, dir / "python.tgz", dir / "src"}, false},
  };
  for (const Maker& m : makers) {
    RunResult made = run_tool(m.argv);
    ASSERT_EQ(made.exit_status, 0) << m.tool << ": " << made.err;
    std::string out = dir / ("out-" + m.tool);
    mkdir(out.c_str(), 0755);
    // The archive path sits at index 3 in all three commands: after "-czf" for tar and bsdtar, and
    // after the script for python3.
    const std::string& archive = m.argv[3];
    ReadResult read = read_archive(read_file(archive), out, 4000);
    ASSERT_TRUE(read.ok) << m.tool << ": " << read.code << " " << read.detail << " " << read.error;
    expect_fixture_extracted(out, m.tool);
    const PaxgzHeader* frac = find_header(read, "frac");
    ASSERT_NE(frac, nullptr) << m.tool;
    EXPECT_EQ(frac->mtime_sec, 1600000000) << m.tool;
    if (m.exact_fraction) {
      EXPECT_EQ(frac->mtime_nsec, 123456789u) << m.tool;
    } else {
      EXPECT_NEAR(frac->mtime_nsec, 123456789.0, 1000.0) << m.tool;
    }
    const PaxgzHeader* owned = find_header(read, "owned");
    ASSERT_NE(owned, nullptr) << m.tool;
    if (geteuid() == 0) {
      EXPECT_EQ(owned->uid, 3000000u) << m.tool;
      EXPECT_EQ(owned->gid, 3000001u) << m.tool;
    }
    if (m.tool == "python3") {
      EXPECT_EQ(owned->uname, BIG_OWNER);
      EXPECT_EQ(owned->gname, BIG_GROUP);
    }
  }
}

TEST(PaxgzInterop, ToolArchivesOfATreeMadeByOurWriter) {
  // Our writer on a real tree, through the file-system source, read back by GNU tar.
  TempDir dir;
  make_tree(dir / "src");
  auto source = std::make_unique<TreeSource>();
  int error = 0;
  ASSERT_TRUE(tree_source_add(source.get(), dir / "src", ".", &error)) << error;
  // The writer is driven here without an event loop, writing blocking to a plain file descriptor.
  auto writer = std::make_unique<PaxgzWriterCore>();
  std::vector<uint8_t> input(65536), output(65525);
  PaxgzWriterCoreSetup setup{nullptr, -1, tree_source_next, input.data(), 65536, output.data(), 65525,
                             "UTF-8", reinterpret_cast<const uint8_t*>("/"), 1, source.get()};
  int fd = open((dir / "tree.tgz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // finish runs even when start or the write fails, and the descriptor is closed only after it; ok
  // is asserted last.
  bool ok = paxgz_writer_core_start(writer.get(), setup) && paxgz_write_blocking(writer.get(), fd);
  paxgz_writer_core_finish(writer.get());
  close(fd);
  ASSERT_TRUE(ok);
  mkdir((dir / "out").c_str(), 0755);
  RunResult result = run_tool({"tar", "-xzf", dir / "tree.tgz", "-C", dir / "out"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  expect_fixture_extracted(dir / "out", "tar");
  struct stat info;
  ASSERT_EQ(stat((dir / "out/frac").c_str(), &info), 0);
  // The nanoseconds set by make_tree survive our writer and GNU tar's extraction.
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456789);
}

}  // namespace
}  // namespace quorl::test
