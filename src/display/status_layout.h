// Where the counts and the job-line fields stand for a given screen width.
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

}  // namespace quorl
