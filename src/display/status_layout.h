// Where the parts of the status screen stand for a given terminal size: the title, the framed
// job list, the counts and the Backspace hint. A part that does not fit is left out whole, and
// no text is placed over another.
#pragma once

#include <cstdint>

namespace quorl {

/// Column positions of the status screen for one width.
struct StatusLayout {
  int count_left;   // x1: "Error Count" and "Failed Count"
  int count_right;  // x2: "Succeeded Count" and "In Progress Count"
  int path_width;   // q: machine path and command
  int name_width;   // d: job name
  int field[5];     // machine path, job name, job seconds, command, command seconds
};

/// Computes the layout for `width` columns; above 50 columns the job-line fields get room,
/// otherwise their positions and widths are 0.
StatusLayout status_layout(int width);

/// The screen's title, written on row 0.
extern const char STATUS_TITLE[];
/// The hint written on the last row, from column 1.
extern const char ABORT_HINT[];

/// Which parts of the screen fit a terminal of `width` columns and `height` rows.
struct ScreenParts {
  int width;
  int height;
  int title_column;  // row 0
  int title_length;  // the title is cut to this many bytes (it needs 20)
  int hint_length;   // row height - 1 from column 1; 0 when it is left out
  bool jobs_window;  // the frame on rows 1 to height - 3, with at least one row inside
  int job_rows;      // rows inside the frame
  bool counts;       // rows height - 2 and height - 1 are free for the counts
};

/// The parts for a terminal of `width` × `height`.
ScreenParts screen_parts(int width, int height);

/// The columns of the counts, -1 for a column left out. Both rows share them: the left holds
/// "Error Count" over "Failed Count", the right "Succeeded Count" over "In Progress Count".
struct CountColumns {
  int left;
  int right;
};

/// Places count texts `left_width` and `right_width` bytes wide (the widest of each column,
/// trailing blanks not counted). Each column keeps its position of `layout` where it fits,
/// moves right only as far as needed to keep one blank after the hint and after the left
/// column, and is left out (the right with it) when it would pass the screen's edge.
CountColumns count_columns(const StatusLayout& layout, const ScreenParts& parts, int left_width,
                           int right_width);

/// What the job list shows: the oldest `lines` job lines, then, when `more` is above 0, a
/// row that says how many more jobs run.
struct JobRows {
  int lines;
  uint32_t more;
};

/// The rows for `in_progress` jobs. Without room for the fields of a job line (50 columns or
/// fewer) no job line is shown; when not every job has a line, the last row holds the count of
/// those left out.
JobRows job_rows(const ScreenParts& parts, uint32_t in_progress);

/// What one job line shows.
struct JobLineView {
  const char* machine_path;
  const char* job_name;
  uint32_t job_seconds;
  const char* command;  // null when the job runs no command now
  uint32_t command_seconds;
};

/// Writes `view` into `row` (`row_width` bytes, padded with spaces, no terminator).
void format_job_line(char* row, int row_width, const StatusLayout& layout,
                     const JobLineView& view);

/// Writes " +N more" into `row` (`row_width` bytes, padded with spaces, no terminator). False,
/// with the row all spaces, when the text does not fit.
bool format_more_line(char* row, int row_width, uint32_t more);

}  // namespace quorl
