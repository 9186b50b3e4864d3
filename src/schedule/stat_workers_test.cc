#include "schedule/stat_workers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

// The test's own directory as the current one, the previous one back at the end.
class InTempDir {
 public:
  InTempDir() : old_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(dir_.path().c_str()), 0); }
  ~InTempDir() {
    EXPECT_EQ(chdir(old_), 0);
    std::free(old_);
  }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  char* old_;
};

struct Counted {
  std::vector<std::atomic<int>> times_done;
  explicit Counted(size_t count) : times_done(count) {}
};

void count_units(void* context, size_t first, size_t end, DirectoryHandles*) {
  auto* counted = static_cast<Counted*>(context);
  for (size_t unit = first; unit < end; ++unit) counted->times_done[unit].fetch_add(1);
}

TEST(StatWorkers, EveryUnitIsDoneOnceAndBeforeItIsWaitedFor) {
  struct Row {
    size_t units;
    unsigned threads;
  };
  const Row rows[] = {{0, 2}, {1, 2}, {255, 3}, {5000, 0}, {5000, 1}, {5000, 3}, {20000, 8}};
  for (const Row& row : rows) {
    Counted counted(row.units);
    {
      StatWorkers workers;
      ASSERT_TRUE(workers.start(row.units, count_units, &counted, row.threads));
      // The walk takes units in order, skipping some, as the file check does.
      for (size_t unit = 0; unit < row.units; unit += 1 + unit % 3) {
        workers.wait_for(unit);
        EXPECT_EQ(counted.times_done[unit].load(), 1) << row.units << "/" << row.threads << " unit " << unit;
      }
    }
    // Once the workers are gone no unit was done twice (some may be left undone).
    for (size_t unit = 0; unit < row.units; ++unit) {
      EXPECT_LE(counted.times_done[unit].load(), 1) << unit;
    }
  }
}

TEST(DirectoryHandles, TheSameStateAndErrorAsTheWholePath) {
  InTempDir here;
  const test::TempDir& dir = here.dir();
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/e", 0755), 0);
  test::write_file(dir / "d/f", "f");
  test::write_file(dir / "d/e/g", "g");
  test::write_file(dir / "top", "t");
  const char* keys[] = {"d/f",   "d/e/g", "d/missing", "missing/f", "top/f", "top", "d/",
                        "d/e/.", "d/../top", "../" , "d/e/g/", "/", "d//f"};
  DirectoryHandles handles;
  // Twice: the second round goes through the handles opened in the first.
  for (int round = 0; round < 2; ++round) {
    for (const char* key : keys) {
      uint64_t expected_time = 0;
      uint64_t time = 0;
      int expected_error = 0;
      int error = 0;
      const FileState expected = read_file_time(key, &expected_time, &expected_error);
      const FileState state = handles.read(key, &time, &error);
      EXPECT_EQ(state, expected) << key;
      if (expected == FileState::PRESENT) {
        EXPECT_EQ(time, expected_time) << key;
      } else {
        EXPECT_EQ(error, expected_error) << key;
      }
    }
  }
}

// A listing names regular files only, serves the batch it was taken in, and is taken only when
// asked to be; anything it does not name is left to read().
TEST(DirectoryHandles, AListingNamesTheRegularFilesOfItsBatch) {
  InTempDir here;
  const test::TempDir& dir = here.dir();
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/sub", 0755), 0);
  test::write_file(dir / "d/a", "a");
  test::write_file(dir / "d/b", "b");
  test::write_file(dir / "top", "t");
  ASSERT_EQ(symlink("a", "d/link"), 0);
  const auto always = [] { return true; };
  const auto never = [] { return false; };
  DirectoryHandles handles;
  EXPECT_FALSE(handles.listed("d/a", never)) << "not listed unless worth it";
  struct Row {
    const char* key;
    bool listed;
  };
  const Row rows[] = {{"d/a", true},     {"d/b", true},  {"d/sub", false}, {"d/link", false},
                      {"d/missing", false}, {"top", true}, {"d/", false},     {"/", false}};
  for (const Row& row : rows) EXPECT_EQ(handles.listed(row.key, always), row.listed) << row.key;
  // Listed once, the directory answers without being asked whether it is worth it.
  EXPECT_TRUE(handles.listed("d/a", never));
  ASSERT_EQ(unlink("d/b"), 0);
  handles.end_batch();
  EXPECT_FALSE(handles.listed("d/b", never)) << "the old listing is gone";
  EXPECT_FALSE(handles.listed("d/b", always)) << "a new listing no longer names it";
  EXPECT_TRUE(handles.listed("d/a", always));
}

}  // namespace
}  // namespace quorl
