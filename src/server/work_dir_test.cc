/*
 * Tests job-area name recognition, removal of stale areas beside other entries, and the
 * work-directory lock refusing a second holder.
 */
#include "server/work_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

TEST(WorkDir, RecognisesOnlyJobAreaNames) {
  // Rejected names are too short, have a missing, empty or non-decimal field, another prefix, or
  // text after the six characters.
  const std::pair<const char*, bool> rows[] = {
      {"job-1-1-AbC9xZ", true},       {"job-12345-254-aaaaaa", true}, {"job-1-1-AbC9x", false},
      {"job-1-AbC9xZ", false},        {"job--1-AbC9xZ", false},       {"job-1--AbC9xZ", false},
      {"job-a-1-AbC9xZ", false},      {"jobs-1-1-AbC9xZ", false},     {"notes.txt", false},
      {"job-1-1-AbC9xZ.keep", false},
  };
  for (const auto& [name, area] : rows) EXPECT_EQ(is_job_area_name(name), area) << name;
}

TEST(WorkDir, RemovesStaleAreasAndNothingElse) {
  test::TempDir dir;
  test::write_file(dir / "job-3-1-q1w2e3/src/deep/a.txt", "a");
  // A plain file with an area's name is removed too and counted, giving two removals.
  test::write_file(dir / "job-7-200-zzzzzz", "a file in an area's place");
  test::write_file(dir / "notes.txt", "the operator's");
  test::write_file(dir / "job-notes/keep.txt", "not an area");
  std::vector<std::string> failures;
  EXPECT_EQ(remove_stale_areas(dir.path(), &failures), 2u);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"job-notes", "notes.txt"}));
}

TEST(WorkDir, IsTakenByOneProcessAtATime) {
  test::TempDir dir;
  int error = 0;
  const int first = lock_work_dir(dir.path(), &error);
  ASSERT_GE(first, 0) << error;
  // A lock of another open description, as another quorld would hold it.
  EXPECT_EQ(lock_work_dir(dir.path(), &error), -1);
  EXPECT_EQ(error, EWOULDBLOCK);
  close(first);
  const int again = lock_work_dir(dir.path(), &error);
  EXPECT_GE(again, 0);
  close(again);
}

}  // namespace
}  // namespace quorl
