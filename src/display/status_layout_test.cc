/*
 * Checks the status-screen layout at fixed sizes: the columns from status_layout, the parts
 * screen_parts keeps, where count_columns puts the counts, how job_rows splits the jobs, and the
 * text of job and more lines. One test sweeps every width up to 260 and every height up to 30,
 * with three count widths. It checks that each placed text stays inside the screen and that no two
 * of them overlap or touch.
 */
#include "display/status_layout.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(StatusLayoutTest, PositionsFollowTheWidth) {
  // Width 80 traced: third = (80 - 35) / 3 = 15 gives x1 = 42 and x2 = 53; q = 61 / 4 = 15 and d =
  // 30 give the fields 0, 17, 48, 54, 70. At 50 columns and below the fields stay 0.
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
  // At 80 columns the path and the command are cut to 15 bytes and the name to 30.
  const StatusLayout layout = status_layout(80);
  // In the third case a tab, a newline and each of the two bytes above 7F become '?'.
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
    // Filled with '#' so that any byte format_job_line leaves unwritten would show.
    std::string row(78, '#');
    format_job_line(row.data(), 78, layout, c.view);
    EXPECT_EQ(row, c.expected);
  }
}

TEST(StatusLayoutTest, PartsThatDoNotFitAreLeftOut) {
  // 80x24 traced: the title starts at 80 / 2 - 10 = 30, the hint fits whole in 79 columns, and the
  // frame holds 24 - 5 = 19 rows. At width 34 only 33 columns are left, so the hint stops at the
  // blank before "build", 28 bytes in.
  const struct {
    int width, height;
    int title_column, title_length;
    int hint_length;
    bool jobs_window;
    int job_rows;
    bool counts;
  } cases[] = {
      {200, 50, 90, 20, 34, true, 45, true},
      {80, 24, 30, 20, 34, true, 19, true},
      {50, 10, 15, 20, 34, true, 5, true},
      {35, 8, 7, 20, 34, true, 3, true},
      {34, 8, 7, 20, 28, true, 3, true},  // the hint is cut after its last whole word
      {30, 8, 5, 20, 28, true, 3, true},
      {19, 6, 0, 19, 18, true, 1, true},  // the title is cut to the width
      {80, 5, 30, 20, 34, false, 0, true},  // no room for a framed row
      {80, 2, 30, 20, 34, false, 0, false},
      {80, 1, 30, 20, 0, false, 0, false},  // the title's own row
      {6, 8, 0, 6, 5, true, 3, true},
      {5, 8, 0, 5, 0, true, 3, true},
  };
  for (const auto& c : cases) {
    const ScreenParts parts = screen_parts(c.width, c.height);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(parts.title_column, c.title_column) << size;
    EXPECT_EQ(parts.title_length, c.title_length) << size;
    EXPECT_EQ(parts.hint_length, c.hint_length) << size;
    EXPECT_EQ(parts.jobs_window, c.jobs_window) << size;
    EXPECT_EQ(parts.job_rows, c.job_rows) << size;
    EXPECT_EQ(parts.counts, c.counts) << size;
  }
}

TEST(StatusLayoutTest, CountsKeepTheirPlaceOrMoveRightOrAreLeftOut) {
  // 80 columns traced: the hint ends at 35, so the left column may start at 36, and x1 = 42 is
  // kept. Then 42 + 15 + 1 = 58 wins over x2 = 53, and 58 + 21 = 79 fits; a right width of 23
  // would end at 81, past the edge.
  const struct {
    int width;
    int left_width, right_width;  // "Failed Count: 0" is 15, "In Progress Count: 60" 21
    int left, right;
  } cases[] = {
      {200, 15, 21, 82, 133},  // where the layout puts them
      {100, 15, 20, 48, 65},
      {80, 15, 21, 42, 58},    // x2 = 53 would cover the end of the left texts
      {80, 16, 21, 42, 59},
      {80, 15, 23, 42, -1},    // the right column would pass the edge
      {60, 15, 20, 36, -1},    // one blank after the hint, not x1 = 35
      {51, 15, 20, 36, -1},
      {50, 15, 20, -1, -1},
      {30, 15, 20, -1, -1},
  };
  for (const auto& c : cases) {
    const CountColumns columns = count_columns(status_layout(c.width), screen_parts(c.width, 24),
                                               c.left_width, c.right_width);
    EXPECT_EQ(columns.left, c.left) << c.width << " " << c.left_width;
    EXPECT_EQ(columns.right, c.right) << c.width << " " << c.right_width;
  }
}

// Across every size, the texts placed on the screen stay inside it and apart from each other.
TEST(StatusLayoutTest, NoTextIsPlacedOverAnother) {
  struct Span {
    int row, from, to;  // columns [from, to)
  };
  for (int width = 0; width <= 260; ++width) {
    for (int height = 0; height <= 30; ++height) {
      for (const int digits : {1, 3, 10}) {
        const ScreenParts parts = screen_parts(width, height);
        const StatusLayout layout = status_layout(width);
        const int left_width = 14 + digits;
        const int right_width = 19 + digits;
        const CountColumns columns = count_columns(layout, parts, left_width, right_width);
        std::vector<Span> spans;
        if (parts.title_length > 0) {
          spans.push_back({0, parts.title_column, parts.title_column + parts.title_length});
        }
        if (parts.hint_length > 0) spans.push_back({height - 1, 1, 1 + parts.hint_length});
        if (parts.jobs_window) spans.push_back({1, 0, width});  // and every row to height - 3
        for (const int row : {height - 2, height - 1}) {
          if (columns.left >= 0) spans.push_back({row, columns.left, columns.left + left_width});
          if (columns.right >= 0) {
            spans.push_back({row, columns.right, columns.right + right_width});
          }
        }
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        for (size_t i = 0; i < spans.size(); ++i) {
          const Span& a = spans[i];
          EXPECT_TRUE(a.row >= 0 && a.from >= 0 && a.to <= width) << size;
          // The frame's span covers rows 1 through height - 3, so it meets any text on those rows.
          const int a_last = a.row == 1 && parts.jobs_window ? height - 3 : a.row;
          for (size_t j = i + 1; j < spans.size(); ++j) {
            const Span& b = spans[j];
            const int b_last = b.row == 1 && parts.jobs_window ? height - 3 : b.row;
            // The test compares with <=, so spans that only touch, such as [1, 35) and [35, 50),
            // also fail.
            const bool rows_meet = a.row <= b_last && b.row <= a_last;
            // One blank stays between texts on the same row.
            EXPECT_FALSE(rows_meet && a.from <= b.to && b.from <= a.to)
                << size << " spans " << i << " and " << j;
          }
        }
        if (columns.right >= 0) {
          ASSERT_GE(columns.left, 0) << size;
        }
      }
    }
  }
}

TEST(StatusLayoutTest, JobsThatDoNotFitAreCounted) {
  // 80x24 traced: 19 rows fit 19 jobs. With 20 jobs the last row becomes the count, giving 18
  // lines and 20 - 18 = 2 more. At 50 columns every job is counted, and at height 5 nothing is
  // shown or counted.
  const struct {
    int width, height;
    uint32_t in_progress;
    int lines;
    uint32_t more;
  } cases[] = {
      {80, 24, 19, 19, 0},   // every job has a line
      {80, 24, 20, 18, 2},   // the last row counts the two left out
      {80, 24, 0, 0, 0},
      {80, 6, 1, 1, 0},
      {80, 6, 2, 0, 2},
      {50, 10, 3, 0, 3},     // no room for the fields: only the count
      {30, 8, 60, 0, 60},
      {80, 5, 7, 0, 0},      // no frame at all
  };
  for (const auto& c : cases) {
    const JobRows rows = job_rows(screen_parts(c.width, c.height), c.in_progress);
    EXPECT_EQ(rows.lines, c.lines) << c.width << "x" << c.height << " " << c.in_progress;
    EXPECT_EQ(rows.more, c.more) << c.width << "x" << c.height << " " << c.in_progress;
  }
}

TEST(StatusLayoutTest, MoreLineFitsOrStaysBlank) {
  // " +42 more" is 9 bytes, so 9 columns fit it and 8 do not; the largest 32-bit count makes 17
  // bytes, more than 14.
  const struct {
    int row_width;
    uint32_t more;
    bool fits;
    std::string expected;
  } cases[] = {
      {12, 42, true, " +42 more   "},
      {9, 42, true, " +42 more"},
      {8, 42, false, "        "},
      {14, 4294967295u, false, "              "},
  };
  for (const auto& c : cases) {
    std::string row(static_cast<size_t>(c.row_width), '#');
    EXPECT_EQ(format_more_line(row.data(), c.row_width, c.more), c.fits) << c.expected;
    EXPECT_EQ(row, c.expected);
  }
}

}  // namespace
}  // namespace quorl
