#include "display/status_layout.h"

#include <string>

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(StatusLayoutTest, PositionsFollowTheWidth) {
  const struct {
    int width;
    int count_left, count_right;
    int fields[5];
  } cases[] = {
      {80, 42, 53, {0, 17, 48, 54, 70}},
      {200, 82, 133, {0, 47, 138, 144, 190}},
      {51, 32, 33, {0, 10, 27, 33, 42}},
      {50, 32, 33, {0, 0, 0, 0, 0}},  // no room for job lines
      {40, 28, 25, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const StatusLayout layout = status_layout(c.width);
    EXPECT_EQ(layout.count_left, c.count_left) << c.width;
    EXPECT_EQ(layout.count_right, c.count_right) << c.width;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(layout.field[i], c.fields[i]) << c.width << " " << i;
  }
}

TEST(StatusLayoutTest, JobLinesCutEachFieldToItsWidth) {
  const StatusLayout layout = status_layout(80);
  const struct {
    JobLineView view;
    std::string expected;
  } cases[] = {
      {{"qn://build1:5017", "compile", 7, "gcc -c hello.c", 3},
       " qn://build1:501 compile                        7     gcc -c hello.c  3       "},
      {{"qn://b", "a-job-name-that-is-longer-than-thirty", 123456, nullptr, 0},
       " qn://b          a-job-name-that-is-longer-than 99999                         "},
      {{"qn://b", "j", 0, "make\tall\n\xc3\xa9", 42},
       " qn://b          j                              0     make?all???     42      "},
  };
  for (const auto& c : cases) {
    std::string row(78, '#');
    format_job_line(row.data(), 78, layout, c.view);
    EXPECT_EQ(row, c.expected);
  }
}

}  // namespace
}  // namespace quorl
