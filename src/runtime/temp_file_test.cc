/*
 * Tests the temporary-file registry against real files: directory choice and the path limit, page
 * growth, UTF-8 cutting of the text fields, reopening, and the exact bytes of the panic list,
 * including how damaged flags stop it. The fixture resets the registry and clears the four
 * directory variables before each test. It removes every registered file afterwards, so each test
 * starts with an empty static page and /tmp as the default directory. Posted messages are captured
 * so the failure texts can be checked.
 */
#include "runtime/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/captured_messages.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_files_reset();
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
  }
  // Removes the files a test left registered, including any made in /tmp.
  void TearDown() override {
    temp_files_remove_all();
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
  }
  std::vector<std::string>& posted() { return messages.texts(); }
  test::TempDir dir;
  test::CapturedMessages messages;
};

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Each row sets a tail of the variable list; the first of those in search order must supply the
// directory.
TEST_F(TempFileTest, DirectoryComesFromTheFirstVariableSet) {
  struct Row {
    std::vector<std::string> set;  // variables set to their own subdirectory
    std::string chosen;            // the one that must win, empty for /tmp
  };
  const Row rows[] = {
      {{"TMPDIR", "TMP", "TEMP", "TEMPDIR"}, "TMPDIR"},
      {{"TMP", "TEMP", "TEMPDIR"}, "TMP"},
      {{"TEMP", "TEMPDIR"}, "TEMP"},
      {{"TEMPDIR"}, "TEMPDIR"},
      {{}, ""},
  };
  for (const Row& row : rows) {
    // Clears what the previous row set, since all rows share the process environment.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
    for (const auto& name : row.set) {
      mkdir((dir / name).c_str(), 0700);
      setenv(name.c_str(), (dir / name).c_str(), 1);
    }
    TempFile* file = temp_file_create("connection to build1", "connlog");
    ASSERT_NE(file, nullptr);
    std::string expected_dir = row.chosen.empty() ? "/tmp" : dir / row.chosen;
    std::string path = file->path;
    // The path is the directory, the 7 bytes "/QNLOG." and six characters from mkostemp: 13 bytes
    // past the directory.
    EXPECT_EQ(path.substr(0, expected_dir.size() + 7), expected_dir + "/QNLOG.");
    EXPECT_EQ(path.size(), expected_dir.size() + 13);
    EXPECT_NE(path.substr(path.size() - 6), "XXXXXX") << path;
    EXPECT_EQ(file->flags, TEMP_FILE_EXISTS | TEMP_FILE_OPEN);
    EXPECT_TRUE(exists(path));
    // Removed inside the loop so each row checks that its own file is deleted.
    temp_file_remove(file);
    EXPECT_FALSE(exists(path));
  }
}

TEST_F(TempFileTest, DirectoryLengthLimit) {
  // A directory of 242 bytes makes a 255-byte path; one of 243 is refused.
  for (size_t length : {242u, 243u}) {
    std::string long_dir = dir.path();
    while (long_dir.size() + 51 < length) long_dir += "/" + std::string(49, 'd');
    // The last component takes exactly the remaining bytes, less one for its slash.
    long_dir += "/" + std::string(length - long_dir.size() - 1, 'e');
    ASSERT_EQ(long_dir.size(), length);
    std::string made;
    // Creates each ancestor in turn, shortest first, so the final mkdir finds its parent.
    for (size_t at = 1; at != std::string::npos; at = long_dir.find('/', at + 1)) {
      mkdir(long_dir.substr(0, at).c_str(), 0700);
    }
    mkdir(long_dir.c_str(), 0700);
    setenv("TMPDIR", long_dir.c_str(), 1);
    posted().clear();
    TempFile* file = temp_file_create("d", "joblog");
    if (length == 242) {
      ASSERT_NE(file, nullptr);
      // 242 + 13 = 255 bytes, one less than the path field.
      EXPECT_EQ(std::string(file->path).size(), 255u);
      EXPECT_TRUE(posted().empty());
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(posted(), std::vector<std::string>{"Temporary path too long"});
    }
  }
}

TEST_F(TempFileTest, CreateFailureIsPosted) {
  // A missing directory makes mkostemp fail with ENOENT, which is 2 on Linux, and that number
  // appears in the posted text.
  setenv("TMPDIR", (dir / "missing").c_str(), 1);
  EXPECT_EQ(temp_file_create("d", "stdout"), nullptr);
  EXPECT_EQ(posted(), std::vector<std::string>{"Cannot create temporary file, error 2"});
}

// Seven records fit the static page, so the eighth creation maps a second page.
TEST_F(TempFileTest, EighthFileMapsASecondPage) {
  setenv("TMPDIR", dir.path().c_str(), 1);
  for (int i = 0; i < 7; ++i) ASSERT_NE(temp_file_create("job", "joblog"), nullptr);
  EXPECT_EQ(temp_file_page_count(), 1u);
  ASSERT_NE(temp_file_create("job", "joblog"), nullptr);
  EXPECT_EQ(temp_file_page_count(), 2u);
}

TEST_F(TempFileTest, LongDescriptionAndKindAreCutAtCharacterBoundaries) {
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string description(254, 'a');
  description += "\xC3\xA9\xC3\xA9";  // U+00E9 twice: the cut must not split one
  // The kind is "std" plus two 3-byte characters; 7 bytes would end inside the second character,
  // so only the first is kept: 6 bytes.
  TempFile* file = temp_file_create(description.c_str(), "std\xE2\x82\xAC\xE2\x82\xAC");
  ASSERT_NE(file, nullptr);
  // 255 bytes would take the first byte of a 2-byte character, so the cut falls after the 254 'a'.
  EXPECT_EQ(std::string(file->description), std::string(254, 'a'));
  EXPECT_EQ(std::string(file->kind), "std\xE2\x82\xAC");
}

TEST_F(TempFileTest, RemoveAllDeletesEveryFile) {
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::vector<std::string> paths;
  // Nine files span two pages, and one is closed, so the walk covers both pages and a closed
  // record.
  for (int i = 0; i < 9; ++i) {
    TempFile* file = temp_file_create("job", "joblog");
    ASSERT_NE(file, nullptr);
    paths.push_back(file->path);
    if (i == 3) temp_file_close(file);
  }
  temp_files_remove_all();
  for (const auto& path : paths) EXPECT_FALSE(exists(path)) << path;
}

TEST_F(TempFileTest, ReopenForReadAndAppend) {
  setenv("TMPDIR", dir.path().c_str(), 1);
  TempFile* file = temp_file_create("job", "stdout");
  ASSERT_NE(file, nullptr);
  std::fputs("first", file->stream);
  temp_file_close(file);
  EXPECT_EQ(file->flags, TEMP_FILE_EXISTS);
  int error = 0;
  // Append keeps "first" and writes after it.
  ASSERT_TRUE(temp_file_reopen_append(file, &error));
  std::fputs(" second", file->stream);
  // Reopening closes the append stream, which flushes " second" before reading from the start: 12
  // bytes.
  ASSERT_TRUE(temp_file_reopen_read(file, &error));
  char buffer[32] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer - 1, file->stream), 12u);
  EXPECT_STREQ(buffer, "first second");
  std::string path = file->path;
  // With the file gone, reopening for reading fails and reports ENOENT.
  unlink(path.c_str());
  temp_file_close(file);
  EXPECT_FALSE(temp_file_reopen_read(file, &error));
  EXPECT_EQ(error, ENOENT);
}

TEST_F(TempFileTest, WriteListBytes) {
  setenv("TMPDIR", dir.path().c_str(), 1);
  TempFile* a = temp_file_create("conn 1", "connlog");
  TempFile* b = temp_file_create("job x", "joblog");
  TempFile* c = temp_file_create("job y", "stdout");
  ASSERT_TRUE(a && b && c);
  temp_file_close(b);   // flags 1: listed
  temp_file_remove(c);  // flags 0: skipped
  std::fputs("unflushed", a->stream);
  std::string list = dir / "panic.map.bin";
  temp_files_write_list(list.c_str(), "SIGINT", OpenStreams::FLUSH);
  // Only a and b are listed, in creation order; each field ends with a 0 byte, and the marker
  // follows the reason.
  std::string expected = std::string("SIGINT") + std::string("\0message\0\0", 10) + "conn 1" +
                         '\0' + "connlog" + '\0' + a->path + '\0' + "job x" + '\0' + "joblog" +
                         '\0' + b->path + '\0';
  EXPECT_EQ(test::read_file(list), expected);
  struct stat st;
  ASSERT_EQ(stat(list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(a->path), "unflushed");  // flushed because the walk was clean
}

// Impossible flags stop the walk: the marker is written again where it stopped, and the open
// streams are not flushed even when asked to.
TEST_F(TempFileTest, WriteListMarksDamage) {
  setenv("TMPDIR", dir.path().c_str(), 1);
  TempFile* a = temp_file_create("first", "connlog");
  TempFile* b = temp_file_create("second", "connlog");
  TempFile* c = temp_file_create("third", "connlog");
  ASSERT_TRUE(a && b && c);
  std::fputs("unflushed", a->stream);
  std::string list = dir / "panic.map.bin";
  std::string marker("\0message\0\0", 10);
  std::string expected = "SIGSEGV" + marker + "first" + '\0' + "connlog" + '\0' + a->path + '\0' + marker;
  uint32_t saved = b->flags;
  // 2 is OPEN without EXISTS; 4 and 0x80000001 carry an unknown bit; 7 has both. Each stops the
  // walk at b, after a's record.
  for (uint32_t damaged_flags : {2u, 4u, 7u, 0x80000001u}) {
    b->flags = damaged_flags;
    temp_files_write_list(list.c_str(), "SIGSEGV", OpenStreams::FLUSH);
    EXPECT_EQ(test::read_file(list), expected) << damaged_flags;
    // a's text stays in its buffer because damage prevents the flush.
    EXPECT_EQ(test::read_file(a->path), "") << damaged_flags;
  }
  b->flags = saved;
}

// A process that cannot hand its files on deletes them itself, without touching the streams.
TEST_F(TempFileTest, UnlinkAllWhenTheListCannotBeWritten) {
  setenv("TMPDIR", dir.path().c_str(), 1);
  TempFile* a = temp_file_create("first", "connlog");
  TempFile* b = temp_file_create("second", "joblog");
  ASSERT_TRUE(a && b);
  temp_file_close(b);
  std::string blocked = dir / "panic.map.bin";
  // A directory at the list path makes open fail, so the first call returns false; the second, to
  // a free name, succeeds.
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  EXPECT_FALSE(temp_files_write_list(blocked.c_str(), "SIGINT", OpenStreams::FLUSH));
  EXPECT_TRUE(temp_files_write_list((dir / "list").c_str(), "SIGINT", OpenStreams::FLUSH));
  std::string a_path = a->path, b_path = b->path;
  temp_files_unlink_all();
  EXPECT_NE(access(a_path.c_str(), F_OK), 0);
  EXPECT_NE(access(b_path.c_str(), F_OK), 0);
  // Only unlinks happen: flags and the open stream are left as they were, and TearDown closes the
  // stream later.
  EXPECT_EQ(a->flags, TEMP_FILE_EXISTS | TEMP_FILE_OPEN);
}
}  // namespace
}  // namespace quorl
