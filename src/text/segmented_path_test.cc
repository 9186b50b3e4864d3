#include "text/segmented_path.h"
#include "text/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quorl {
namespace {

// A path with its own text, released at the end of the test.
struct TestPath {
  std::string text;
  SegmentedPath path;

  explicit TestPath(std::string t, const char* separators = "/") : text(std::move(t)) {
    path_init(&path);
    EXPECT_TRUE(split_path(&path, text.data(), static_cast<uint32_t>(text.size()), separators));
  }
  ~TestPath() { path_release(&path); }

  std::vector<std::string> segments() const {
    std::vector<std::string> out;
    for (const PathSegment* s = path.first; s != nullptr; s = s->next) out.emplace_back(s->data, s->length);
    return out;
  }
  std::string render() const {
    uint32_t length = format_path(&path, nullptr, 0);
    std::string out(length, '\0');
    EXPECT_EQ(format_path(&path, out.data(), length), length);
    return out;
  }
  bool absolute() const { return (path.flags & PATH_ABSOLUTE) != 0; }
};

class SegmentedPathTest : public ::testing::Test {
 protected:
  void SetUp() override { segment_pool_reset(); }
};

TEST_F(SegmentedPathTest, Split) {
  struct Row {
    const char* text;
    const char* separators;
    std::vector<std::string> segments;
    bool absolute;
    const char* rendered;
  };
  const Row rows[] = {
      {"a//b/", "/", {"a", "b"}, false, "a/b"},
      {"a//", "/", {"a", ""}, false, "a/"},
      {"/a", "/", {"a"}, true, "/a"},
      {"/", "/", {""}, true, "/"},
      {"", "/", {}, false, ""},
      {"a\\b/c", "\\/", {"a", "b", "c"}, false, "a/b/c"},
      {"a\\b", "/", {"a\\b"}, false, "a\\b"},
      {"a/b", "", {"a/b"}, false, "a/b"},
      {"//x", "/", {"x"}, true, "/x"},
      {"x/", "/", {"x"}, false, "x"},
      {"//", "/", {""}, true, "/"},
      {"a/b//", "/", {"a", "b", ""}, false, "a/b/"},
      {"///a//b", "/", {"a", "b"}, true, "/a/b"},
      {"/a///", "/", {"a", ""}, true, "/a/"},
      {"abc", "/", {"abc"}, false, "abc"},
  };
  for (const Row& row : rows) {
    TestPath p(row.text, row.separators);
    EXPECT_EQ(p.segments(), row.segments) << row.text;
    EXPECT_EQ(p.absolute(), row.absolute) << row.text;
    EXPECT_EQ(p.render(), row.rendered) << row.text;
  }
}

TEST_F(SegmentedPathTest, Normalise) {
  struct Row {
    const char* text;
    bool ok;
    const char* rendered;
  };
  const Row rows[] = {
      {"a/./b/../c", true, "a/c"}, {"../x", true, "../x"},   {"/..", false, ""},
      {"/a/..", true, "/"},        {"a/../..", true, ".."},  {"../../a/b/../c", true, "../../a/c"},
      {"./.", true, ""},           {"/a/../../b", false, ""}, {"a/b/./../../c", true, "c"},
  };
  for (const Row& row : rows) {
    TestPath p(row.text);
    EXPECT_EQ(normalise_path(&p.path), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(p.render(), row.rendered) << row.text;
    }
  }
}

TEST_F(SegmentedPathTest, Relativise) {
  struct Row {
    const char* path;
    const char* base;
    int code;  // 0: success
    const char* rendered;
  };
  const Row rows[] = {
      {"/home/u/src/x.c", "/home/u", 0, "src/x.c"},
      {"/home/u", "/home/u", 0, "."},
      {"/home/v/x", "/home/u", 0, "../v/x"},
      {"/a", "/b/c/d", 0, "../../../a"},
      {"a/b", "a", 0, "b"},
      {"/abs", "rel", RELATIVISE_ABSOLUTE_MISMATCH, ""},
      {"rel", "/abs", RELATIVISE_ABSOLUTE_MISMATCH, ""},
  };
  for (const Row& row : rows) {
    TestPath p(row.path);
    TestPath base(row.base);
    int code = 0;
    bool ok = relativise_path(&p.path, &base.path, &code);
    EXPECT_EQ(ok, row.code == 0) << row.path;
    if (ok) {
      EXPECT_EQ(p.render(), row.rendered) << row.path;
      EXPECT_FALSE(p.absolute());
    } else {
      EXPECT_EQ(code, row.code) << row.path;
    }
  }
}

TEST_F(SegmentedPathTest, WidePaths) {
  // "a/./b/../c" in 16-bit units, split at "/" units.
  const char16_t units[] = u"/a/./b/../c";
  const uint16_t separators[] = {u'/', 0};
  SegmentedPath path;
  path_init(&path);
  path.flags = PATH_WIDE;
  path.separator[0] = '/';
  path.separator[1] = '\0';
  path.separator_length = 2;
  ASSERT_TRUE(split_path(&path, units, sizeof units - 2, separators));
  ASSERT_TRUE(normalise_path(&path));
  std::string rendered(format_path(&path, nullptr, 0), '\0');
  format_path(&path, rendered.data(), static_cast<uint32_t>(rendered.size()));
  EXPECT_EQ(rendered, std::string("/\0a\0/\0c\0", 8));

  // Relative to a wide base, the inserted segments are the units of "..".
  const char16_t base_units[] = u"/a/b/d";
  SegmentedPath base;
  path_init(&base);
  base.flags = PATH_WIDE;
  ASSERT_TRUE(split_path(&base, base_units, sizeof base_units - 2, separators));
  int wide_code = 0;
  ASSERT_TRUE(relativise_path(&path, &base, &wide_code));
  rendered.assign(format_path(&path, nullptr, 0), '\0');
  format_path(&path, rendered.data(), static_cast<uint32_t>(rendered.size()));
  EXPECT_EQ(rendered, std::string(".\0.\0/\0.\0.\0/\0c\0", 14));
  path_release(&base);

  SegmentedPath narrow;
  path_init(&narrow);
  int code = 0;
  EXPECT_FALSE(relativise_path(&path, &narrow, &code));
  EXPECT_EQ(code, RELATIVISE_WIDE_MISMATCH);
  path_release(&path);
}

TEST_F(SegmentedPathTest, AppendAndPrepend) {
  TestPath base("/home/u");
  TestPath tail("src/x.c");
  TestPath head("/root");
  append_path(&base.path, &tail.path);
  EXPECT_EQ(base.render(), "/home/u/src/x.c");
  EXPECT_EQ(tail.path.first, nullptr);
  TestPath relative("a/b");
  prepend_path(&relative.path, &head.path);
  EXPECT_EQ(relative.render(), "/root/a/b");
  EXPECT_TRUE(relative.absolute());
}

TEST_F(SegmentedPathTest, RenderCutsAtTheCapacity) {
  TestPath p("/abc/def");
  for (uint32_t capacity = 0; capacity <= 8; ++capacity) {
    char buffer[12];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(format_path(&p.path, capacity == 0 ? nullptr : buffer, capacity), 8u);
    std::string expected = std::string("/abc/def").substr(0, capacity);
    EXPECT_EQ(std::string(buffer, capacity), expected) << capacity;
    EXPECT_EQ(buffer[capacity], '#') << capacity;
  }
  // Through the formatter, a cut path leaves no unwritten bytes before the terminator.
  char text[7];
  std::memset(text, '#', sizeof text);
  format_message(text, sizeof text, "{0}", {{format_path, &p.path}});
  EXPECT_STREQ(text, "/abc/d");
}

// The current page serves first; a freed cell makes its page current; when the current page is
// used up the search starts again at the first page.
TEST_F(SegmentedPathTest, PoolTakesCellsInOrder) {
  std::vector<PathSegment*> first_page;
  PathSegment* cell;
  while (segment_pool_page_count() < 2) {
    ASSERT_TRUE(segment_alloc(&cell));
    first_page.push_back(cell);
  }
  PathSegment* second_page_cell = first_page.back();
  first_page.pop_back();
  ASSERT_NE(segment_page_of(second_page_cell), segment_page_of(first_page[0]));
  // Two cells of the first page freed: taken back newest first, before the second page's
  // never-used cells.
  segment_free(first_page[3]);
  segment_free(first_page[9]);
  ASSERT_TRUE(segment_alloc(&cell));
  EXPECT_EQ(cell, first_page[9]);
  ASSERT_TRUE(segment_alloc(&cell));
  EXPECT_EQ(cell, first_page[3]);
  // The first page is current but has nothing left: the search from the first page finds the
  // second page's next never-used cell.
  ASSERT_TRUE(segment_alloc(&cell));
  EXPECT_EQ(cell, second_page_cell + 1);
  // A free on the first page makes it current again even though the second page has room.
  segment_free(first_page[5]);
  ASSERT_TRUE(segment_alloc(&cell));
  EXPECT_EQ(cell, first_page[5]);
  // A free on the second page while the first is current: the second page becomes current.
  segment_free(second_page_cell);
  ASSERT_TRUE(segment_alloc(&cell));
  EXPECT_EQ(cell, second_page_cell);
  EXPECT_EQ(segment_pool_page_count(), 2u);
}

TEST_F(SegmentedPathTest, PoolReusesFreeCellsBeforeMappingPages) {
  std::vector<PathSegment*> cells;
  // Fill the static page and two more.
  while (segment_pool_page_count() < 3) {
    PathSegment* cell;
    ASSERT_TRUE(segment_alloc(&cell));
    cells.push_back(cell);
  }
  size_t per_page = cells.size() / 2;  // the first cell of the third page made it map
  // Free cells scattered over every page, in an order unlike the allocation order.
  std::vector<PathSegment*> freed;
  for (size_t i = 0; i < cells.size(); i += 7) freed.push_back(cells[i]);
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) segment_free(*it);
  // The third page still has never-used cells; the pool must use every free and never-used
  // cell before it maps a fourth page.
  size_t available = freed.size() + (per_page - 1);
  for (size_t i = 0; i < available; ++i) {
    PathSegment* cell;
    ASSERT_TRUE(segment_alloc(&cell));
    EXPECT_EQ(segment_pool_page_count(), 3u) << i;
  }
  PathSegment* one_more;
  ASSERT_TRUE(segment_alloc(&one_more));
  EXPECT_EQ(segment_pool_page_count(), 4u);
}

}  // namespace
}  // namespace quorl
