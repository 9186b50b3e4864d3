/*
 * Checks three cases: a PendingFile dropped without commit leaves the old text and no temporary
 * file; a committed one replaces the text and leaves report.html alone in the directory; create
 * under a missing directory fails with strerror's text.
 */
#include "report/report_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace quorl {
namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReportFiles, ReplacedOnlyWhenComplete) {
  test::TempDir directory;
  const std::string path = directory / "report.html";
  std::ofstream(path) << "old";
  std::string error;
  {
    PendingFile abandoned;
    ASSERT_TRUE(abandoned.create(path, &error)) << error;
    std::fputs("half", abandoned.stream());
  }
  // Leaving the scope ran the destructor, which closed and removed the temporary.
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(test::names_in(directory.path()), std::vector<std::string>{"report.html"});
  PendingFile written;
  ASSERT_TRUE(written.create(path, &error)) << error;
  std::fputs("new", written.stream());
  ASSERT_TRUE(written.commit(&error)) << error;
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(test::names_in(directory.path()), std::vector<std::string>{"report.html"});
  PendingFile nowhere;
  EXPECT_FALSE(nowhere.create(directory / "missing/report.html", &error));
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace quorl
