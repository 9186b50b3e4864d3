#include "schedule/file_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quorl {
namespace {

struct Path {
  SegmentedPath path;
  explicit Path(const char* text) {
    path_init(&path);
    EXPECT_TRUE(split_path(&path, text, static_cast<uint32_t>(std::strlen(text)), "/"));
  }
  ~Path() { path_release(&path); }
};

TEST(FileKeys, RootJoinedAndMadeRelativeToTheCurrentDirectory) {
  segment_pool_reset();
  struct Row {
    const char* current_directory;
    const char* root;
    const char* path;
    const char* key;
  };
  const Row rows[] = {
      {"/home/u/p", "/home/u/p", "src/a.c", "src/a.c"},  // the common case: the path as it is
      {"/home/u/p", "/home/u/p/obj", "a.o", "obj/a.o"},
      {"/home/u/p/obj", "/home/u/p", "obj/a.o", "a.o"},    // the root above the current directory
      {"/home/u/p/obj", "/home/u/p", "src/a.c", "../src/a.c"},
      {"/home/u/p", "/home/v", "x", "../../v/x"},
      {"/home/u/p", "/home/u/p", ".", "."},
      {"/home/u/p", "/home/u", "p", "."},
      {"/home/u/p", "/home/u/p/sub", "../x", "x"},
      {"/home/u/p", "/home/u/p", "a/./b/../c", "a/c"},
      {"/", "/", "etc/hosts", "etc/hosts"},
      {"/home/u/p", "/", "etc/hosts", "../../../etc/hosts"},
      {"/home/u/p", "/..", "x", "../../../x"},               // nothing above the root
      {"/home/u/p", "sub", "x", "sub/x"},                     // a relative root starts here
      {"/home/u/p", "..", "p/x", "x"},
      {"/home/u/p", "/home/u/p", "d//", "d/"},                // a trailing separator stays
      {"/home/u/p", "/home/u/p/ab", "x", "ab/x"},             // roots that join alike
      {"/home/u/p", "/home/u/p/a", "bx", "a/bx"},
      {"/home/u/p", "/home/u/p/a", "b/x", "a/b/x"},
      {"/home/u/p", "/home/u/p/a", "../x", "x"},
  };
  for (const Row& row : rows) {
    FileKeys keys;
    ASSERT_TRUE(keys.init(row.current_directory));
    Path root(row.root);
    Path path(row.path);
    TextBuffer out;
    ASSERT_TRUE(keys.render(&root.path, &path.path, &out));
    EXPECT_EQ(std::string(out.data, out.length), row.key) << row.root << " + " << row.path;
  }
  // One renderer for the whole table, each row twice: what it keeps of the root met last must
  // never leak into the key of a path under another root.
  FileKeys shared;
  const char* current = nullptr;
  for (const Row& row : rows) {
    if (current == nullptr || std::strcmp(current, row.current_directory) != 0) {
      ASSERT_TRUE(shared.init(row.current_directory));
      current = row.current_directory;
    }
    Path root(row.root);
    Path path(row.path);
    for (int pass = 0; pass < 2; ++pass) {
      TextBuffer out;
      ASSERT_TRUE(shared.render(&root.path, &path.path, &out));
      EXPECT_EQ(std::string(out.data, out.length), row.key) << row.root << " + " << row.path;
    }
  }
}

}  // namespace
}  // namespace quorl
