/*
 * Tests the extractor of gzip-compressed pax archives in a temporary directory, calling it
 * directly or through read_archive from the test support. The cases check several rules.
 * Descriptors the extractor holds are not inherited by programs started from the on_output
 * callback. A regular file takes its name only once finished. A cut archive leaves the previous
 * file or nothing, with no temporary. A file over a directory is refused before anything is made.
 * A refusal names the entry as stored. An over-long stored path is refused even when it folds to a
 * short one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>

#include "archive/paxgz_test_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl::test {
namespace {

// Type '0' is the tar flag of a regular file. The rows below use '1' for a hard link and '3' for a
// device.
TestEntry entry(const std::string& prefix, const std::string& name, char type = '0') {
  TestEntry e;
  e.prefix = prefix;
  e.name = name;
  e.type = type;
  return e;
}

// The 'x' extended header declares exactly the length of its records, so its path record replaces
// the name of the entry that follows.
std::string pax_path(const std::string& path) {
  std::string records;
  append_pax_record(&records, "path", path);
  return pax_blocks('x', records, records.size());
}

// What a program started while the extraction runs holds open below `root`.
std::vector<std::string> child_descriptors_below(const std::string& root) {
  // The shell prints where each of its own descriptors leads. A descriptor opened without
  // close-on-exec by the extractor would show up with a target under the root.
  RunResult listed = run_program({"/bin/sh", "-c", "for f in /proc/self/fd/*; do readlink \"$f\"; done"});
  std::vector<std::string> below;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // rfind at position 0 is a prefix test, so the root itself and anything below it both count.
    if (line.rfind(root, 0) == 0) below.push_back(line);
  }
  return below;
}

// The owner handed to the callback; the test expects one listing in seen for each reported output.
struct ChildProbe {
  std::string root;
  std::vector<std::vector<std::string>> seen;  // one listing per finished output
};

// Runs while the extractor still holds the root and the cached parent directory open. That is the
// moment a leaked descriptor would be visible to a child.
void probe_child(void* owner, const std::string&) {
  auto* probe = static_cast<ChildProbe*>(owner);
  probe->seen.push_back(child_descriptors_below(probe->root));
}

// "top" and "later" keep the root as the cached parent, while "sub/nested" caches a descriptor of
// "sub". Both kinds of descriptor are therefore probed.
TEST(PaxgzExtract, ChildrenStartedDuringAnExtractionInheritNoDescriptor) {
  TempDir dir;
  ChildProbe probe{dir.path(), {}};
  PaxgzExtractor extractor;
  int error = 0;
  ASSERT_TRUE(extractor_open(&extractor, dir.path().c_str(), probe_child, &probe, &error));
  // A top-level entry makes the extractor keep a descriptor of the root itself as the parent,
  // a nested one a descriptor of a directory below it.
  for (std::string path : {"top", "sub/nested", "later"}) {
    PaxgzHeader header;
    header.path_text = path;
    size_t slash = path.find('/');
    if (slash == std::string::npos) {
      // Components are offset and length pairs into path_text. "sub/nested" gives {0,3} and {4,6}.
      header.components = {{0, uint32_t(path.size())}};
    } else {
      header.components = {{0, uint32_t(slash)}, {uint32_t(slash + 1), uint32_t(path.size() - slash - 1)}};
    }
    header.mode = 0644;
    int fd = -1;
    ASSERT_TRUE(extractor_create_entry(&extractor, header, &fd, &error)) << path << ": " << error;
    // The size is left at its default and no descriptor comes back. Each file is therefore
    // reported inside its own create call, which makes three reports.
    EXPECT_EQ(fd, -1);
  }
  ASSERT_TRUE(extractor_finish(&extractor, &error));
  extractor_close(&extractor);
  ASSERT_EQ(probe.seen.size(), 3u);
  for (const auto& below : probe.seen) EXPECT_EQ(below, std::vector<std::string>{});
}

// A missing file reads as an empty string, which the rows below use for "nothing there".
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A single component covers the whole name, so the name must contain no '/'.
PaxgzHeader file_header(const std::string& name, uint64_t size) {
  PaxgzHeader header;
  header.path_text = name;
  header.components = {{0, uint32_t(name.size())}};
  header.mode = 0644;
  header.size = size;
  return header;
}

TEST(PaxgzExtract, AFileTakesItsNameOnlyOnceItsContentIsComplete) {
  TempDir dir;
  write_file(dir / "out", "previous");
  PaxgzExtractor extractor;
  int error = 0;
  ASSERT_TRUE(extractor_open(&extractor, dir.path().c_str(), nullptr, nullptr, &error));
  int fd = -1;
  // The entry has content, so a descriptor of its temporary file comes back for writing.
  ASSERT_TRUE(extractor_create_entry(&extractor, file_header("out", 3), &fd, &error)) << error;
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  // Written, but the archive has not said that the entry is over: the old file stands, the new
  // one waits under a hidden name.
  EXPECT_EQ(file_text(dir / "out"), "previous");
  // Exactly two names are expected: the old "out" and a temporary starting with TEMPORARY_PREFIX.
  std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(TEMPORARY_PREFIX, 0), 0u) << names[0];
  // Finishing renames the temporary over "out" in one step, leaving a single name.
  ASSERT_TRUE(extractor_finish(&extractor, &error)) << error;
  extractor_close(&extractor);
  EXPECT_EQ(file_text(dir / "out"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
}

TEST(PaxgzExtract, AnArchiveCutShortLeavesThePreviousFileOrNone) {
  const std::string content(200000, 'n');
  // The content is 200000 bytes, so the file spans many reads. 1024 zero bytes end the archive.
  const std::string whole = gzip(entry_blocks([&] {
                                   TestEntry e = entry("", "big");
                                   e.content = content;
                                   return e;
                                 }()) +
                                 padded(content) + std::string(1024, '\0'));
  struct Row {
    const char* what;
    size_t kept;       // bytes of the archive that arrive
    bool previous;     // a file of that name was there before
    const char* left;  // what is found at the name afterwards ("" for nothing)
  } rows[] = {
      {"cut early, over a file", 40, true, "previous"},
      {"cut late, over a file", whole.size() - 30, true, "previous"},
      {"cut early, nothing before", 40, false, ""},
      {"cut late, nothing before", whole.size() - 30, false, ""},
  };
  for (const Row& row : rows) {
    TempDir dir;
    if (row.previous) write_file(dir / "big", "previous");
    // Every cut archive must fail. The listing must then hold only what stood before, proving the
    // temporary was removed.
    ReadResult read = read_archive(whole.substr(0, row.kept), dir.path(), 4096);
    EXPECT_FALSE(read.ok) << row.what;
    EXPECT_EQ(file_text(dir / "big"), row.left) << row.what;
    const std::vector<std::string> expected =
        row.previous ? std::vector<std::string>{"big"} : std::vector<std::string>{};
    EXPECT_EQ(names_in(dir.path()), expected) << row.what;
  }
  // The whole archive, by contrast, replaces the previous content.
  TempDir dir;
  write_file(dir / "big", "previous");
  ASSERT_TRUE(read_archive(whole, dir.path(), 4096).ok);
  EXPECT_EQ(file_text(dir / "big"), content);
}

// make_file checks for a directory before creating a temporary. No descriptor is returned and only
// the directory remains.
TEST(PaxgzExtract, AFileOverADirectoryIsRefusedBeforeItsContent) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  PaxgzExtractor extractor;
  int error = 0;
  ASSERT_TRUE(extractor_open(&extractor, dir.path().c_str(), nullptr, nullptr, &error));
  int fd = -1;
  EXPECT_FALSE(extractor_create_entry(&extractor, file_header("out", 3), &fd, &error));
  EXPECT_EQ(error, EISDIR);
  EXPECT_EQ(fd, -1);
  extractor_close(&extractor);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
}

// failed_path keeps "." and ".." parts as stored, joined under the root with '/'. In the pax row
// the stored path is the record's, not "f".
TEST(PaxgzExtract, RefusalsNameTheEntryAsStored) {
  struct Row {
    const char* what;
    std::string raw;
    int error;
    const char* named;  // below the root
  } rows[] = {
      {"dot-dot entry", entry_blocks(entry("", "../x")), EPERM, "/../x"},
      {"dot-dot inside", entry_blocks(entry("a/../..", "x")), EPERM, "/a/../../x"},
      {"dot parts kept", entry_blocks(entry("", "./b/./../x")), EPERM, "/./b/./../x"},
      {"device", entry_blocks(entry("d", "dev", '3')), EINVAL, "/d/dev"},
      {"pax path", pax_path("q/../../y") + entry_blocks(entry("", "f")), EPERM, "/q/../../y"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    ReadResult read = read_archive(gzip(row.raw + std::string(1024, '\0')), dir.path());
    EXPECT_FALSE(read.ok) << row.what;
    EXPECT_EQ(read.error, row.error) << row.what;
    EXPECT_EQ(read.failed_path, dir.path() + row.named) << row.what;
  }
}

// A megabyte of "./" before `name`: folds away to `name`, but is far over the system's limit.
std::string padded_with_dots(const std::string& name) {
  // 1 << 19 repetitions of "./" make 1048576 bytes before the name.
  std::string path;
  for (int i = 0; i < 1 << 19; ++i) path += "./";
  return path + name;
}

// An archive that stores `path` for a file "x" made from nothing, or (`link`) the target of a
// hard link "l" to a file "x" stored before it.
std::string stored_path_archive(const std::string& path, bool link) {
  // The pax record gives the file "f" the path under test. The trailing zeros end the archive.
  if (!link) return pax_path(path) + entry_blocks(entry("", "f")) + std::string(1024, '\0');
  std::string records;
  append_pax_record(&records, "linkpath", path);
  TestEntry hard_link = entry("", "l", '1');
  hard_link.link = "x";
  // "x" is stored first so the link target exists. The linkpath record then replaces "x" as the
  // link's target.
  return entry_blocks(entry("", "x")) + pax_blocks('x', records, records.size()) + entry_blocks(hard_link) +
         std::string(1024, '\0');
}

// Empty and "." parts are dropped before the kept length is counted. The stored length is checked
// separately. 4000 slashes plus "x" stays within PATH_MAX on Linux and folds to "x". PATH_MAX
// slashes plus "x" exceed it by one byte and are refused before splitting.
TEST(PaxgzExtract, StoredPathsOverTheLimitAreRefusedWhateverFoldsAway) {
  struct Row {
    const char* what;
    std::string path;
    bool link;  // the path is a hard link's target
    bool ok;
  } rows[] = {
      {"a few dot parts", "./././x", false, true},
      {"dot parts up to the limit", std::string(4000, '/') + "x", false, true},
      {"a megabyte of dot parts", padded_with_dots("x"), false, false},
      {"separators over the limit", std::string(PATH_MAX, '/') + "x", false, false},
      {"a link target with a few dot parts", "././x", true, true},
      {"a link target with a megabyte of dot parts", padded_with_dots("x"), true, false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    ReadResult read = read_archive(gzip(stored_path_archive(row.path, row.link)), dir.path());
    EXPECT_EQ(read.ok, row.ok) << row.what;
    if (row.ok) {
      struct stat info;
      // With a link, "l" must exist as a second name of "x".
      EXPECT_EQ(stat((dir / (row.link ? "l" : "x")).c_str(), &info), 0) << row.what;
    } else {
      EXPECT_EQ(read.error, ENAMETOOLONG) << row.what;
    }
  }
}

}  // namespace
}  // namespace quorl::test
