/*
 * Tests the work-area helpers against real directories: client paths split or refused, directories
 * opened only below a root and never through a symbolic link, and trees removed without following
 * links. The removal tests also cover directories left without write permission, and trees deep or
 * wide enough that they go under a small descriptor limit only if the walk keeps few directories
 * open.
 */
#include "server/work_area.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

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
  // Trailing, doubled and "." separators leave no part; a backslash splits only under
  // SLASH_AND_BACKSLASH, and "..." is an ordinary name, not "..".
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
  // A link inside the root to a directory outside it, which no open may pass through.
  ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (root + "/link").c_str()), 0);
  int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  int error = 0;
  int fd = open_below(root_fd, {"a"}, &error);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_LT(open_below(root_fd, {"link"}, &error), 0);
  EXPECT_EQ(error, ELOOP);
  // Only the parent component "link" is opened here, and it fails the same way a final one does.
  EXPECT_LT(open_parent_below(root_fd, {"link", "x"}, &error), 0);
  EXPECT_EQ(error, ELOOP);
  // "x" does not exist; opening its parent succeeds because the last component is never opened.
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
  // b becomes unwritable, so its file goes only because the removal restores write permission on b
  // before entering it.
  ASSERT_EQ(chmod((tree + "/a/b").c_str(), 0500), 0);
  int error = 0;
  EXPECT_TRUE(remove_tree(tree, &error)) << error;
  EXPECT_NE(access(tree.c_str(), F_OK), 0);
  EXPECT_EQ(test::read_file(keep + "/precious.txt"), "x");
  // A missing path counts as removed.
  EXPECT_TRUE(remove_tree(tree, &error));  // already gone
}

// Makes `depth` nested directories "d" below `root`, with `files` files in each.
void make_chain(const std::string& root, int depth, int files) {
  // Each level is reached through the previous level's descriptor, so no path longer than one
  // component is ever passed to the system.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    for (int file = 0; file < files; ++file) {
      const std::string name = "f" + std::to_string(file);
      close(openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
}

// Trees of every shape go within a small descriptor limit, however deep they are.
TEST(WorkArea, RemovesDeepAndWideTreesWithFewDescriptors) {
  struct Row {
    const char* name;
    std::function<void(const std::string& root)> make;
  };
  // The 25 000-deep chain has a path of about 50 000 characters and would need as many descriptors
  // if every level stayed open.
  const Row rows[] = {
      {"a chain 25 000 deep", [](const std::string& root) { make_chain(root, 25000, 0); }},
      {"a chain with files on the way", [](const std::string& root) { make_chain(root, 300, 20); }},
      {"a wide directory of chains",
       [](const std::string& root) {
         for (int i = 0; i < 200; ++i) {
           const std::string branch = root + "/b" + std::to_string(i);
           ASSERT_EQ(mkdir(branch.c_str(), 0700), 0);
           make_chain(branch, 40, 1);
         }
       }},
      {"an unwritable chain",
       [](const std::string& root) {
         make_chain(root, 50, 1);
         std::string path = root;
         for (int level = 0; level < 50; ++level) {
           path += "/d";
           ASSERT_EQ(chmod(path.c_str(), 0500), 0);
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    row.make(tree);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 64;  // what the test program holds already, and the removal's own few
    // Only the soft limit is lowered, so it can be raised back to the saved value below without
    // privilege.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int error = 0;
    const bool removed = remove_tree(tree, &error);
    // The limit is restored before checking, so a failure is reported with the usual descriptors
    // available.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(removed) << std::strerror(error);
    EXPECT_NE(access(tree.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace quorl
