#include "server/work_area.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

TEST(WorkArea, SplitsClientPaths) {
  constexpr PathSeparators SLASH = PathSeparators::SLASH;
  constexpr PathSeparators BOTH = PathSeparators::SLASH_AND_BACKSLASH;
  struct Case {
    const char* path;
    PathSeparators separators;
    bool ok;
    int error;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"", SLASH, true, 0, {}},
      {"a/b/c", SLASH, true, 0, {"a", "b", "c"}},
      {"a//./b/", SLASH, true, 0, {"a", "b"}},
      {"a\\b", SLASH, true, 0, {"a\\b"}},
      {"a\\b/c", BOTH, true, 0, {"a", "b", "c"}},
      {"/etc", SLASH, false, EPERM, {}},
      {"\\etc", BOTH, false, EPERM, {}},
      {"a/../b", SLASH, false, EPERM, {}},
      {"a\\..\\..", BOTH, false, EPERM, {}},
      {"..", SLASH, false, EPERM, {}},
      {"...", SLASH, true, 0, {"..."}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    int error = 0;
    EXPECT_EQ(split_client_path(c.path, c.separators, &parts, &error), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(parts, c.parts) << c.path;
    } else {
      EXPECT_EQ(error, c.error) << c.path;
    }
  }
}

TEST(WorkArea, OpensBelowTheRootOnlyWithoutLinks) {
  test::TempDir dir;
  std::string root = dir.path() + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir.path() + "/outside").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (root + "/link").c_str()), 0);
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  int error = 0;
  int fd = open_below(root_fd, {"a"}, &error);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_LT(open_below(root_fd, {"link"}, &error), 0);
  EXPECT_EQ(error, ELOOP);
  EXPECT_LT(open_parent_below(root_fd, {"link", "x"}, &error), 0);
  EXPECT_EQ(error, ELOOP);
  fd = open_parent_below(root_fd, {"a", "x"}, &error);
  EXPECT_GE(fd, 0);
  close(fd);
  close(root_fd);
}

TEST(WorkArea, RemovesTreesWithoutFollowingLinks) {
  test::TempDir dir;
  std::string keep = dir.path() + "/keep";
  test::write_file(keep + "/precious.txt", "x");
  std::string tree = dir.path() + "/tree";
  test::write_file(tree + "/a/b/file.txt", "y");
  ASSERT_EQ(symlink(keep.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(chmod((tree + "/a/b").c_str(), 0500), 0);
  int error = 0;
  EXPECT_TRUE(remove_tree(tree, &error)) << error;
  EXPECT_NE(access(tree.c_str(), F_OK), 0);
  EXPECT_EQ(test::read_file(keep + "/precious.txt"), "x");
  EXPECT_TRUE(remove_tree(tree, &error));  // already gone
}

}  // namespace
}  // namespace quorl
