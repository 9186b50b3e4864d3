#include "display/status_layout.h"

#include <algorithm>
#include <cstring>

#include "text/format.h"

namespace quorl {

StatusLayout status_layout(int width) {
  StatusLayout layout{};
  const int third = (width - 35) / 3;
  layout.count_left = third + 27;
  layout.count_right = 2 * third + 23;
  if (width > 50) {
    const int q = (width - 19) / 4;
    const int d = (width - 19) / 2;
    layout.path_width = q;
    layout.name_width = d;
    layout.field[0] = 0;
    layout.field[1] = q + 2;
    layout.field[2] = d + q + 3;
    layout.field[3] = d + q + 9;
    layout.field[4] = d + 2 * q + 10;
  }
  return layout;
}

namespace {

// Copies at most `limit` bytes of `text` to `row` at `column`, never past the row's end. A
// byte that would not take exactly one cell (a control byte, which would move the cursor, or
// a byte above 7F, which curses shows as several cells) shows as "?" so the columns hold.
void put(char* row, int row_width, int column, const char* text, int limit) {
  if (column < 0 || column >= row_width) return;
  const int room = std::min(limit, row_width - column);
  for (int i = 0; i < room && text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    row[column + i] = byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
  }
}

// Whole seconds in at most five digits: a longer time shows as 99999.
void put_seconds(char* row, int row_width, int column, uint32_t seconds) {
  const uint32_t shown = std::min<uint32_t>(seconds, 99999);
  char digits[6];
  format_message(digits, sizeof digits, "{0}", {uint32_arg(shown)});
  put(row, row_width, column, digits, 5);
}

}  // namespace

void format_job_line(char* row, int row_width, const StatusLayout& layout,
                     const JobLineView& view) {
  std::memset(row, ' ', static_cast<size_t>(std::max(row_width, 0)));
  put(row, row_width, layout.field[0] + 1, view.machine_path, layout.path_width);
  put(row, row_width, layout.field[1], view.job_name, layout.name_width);
  put_seconds(row, row_width, layout.field[2], view.job_seconds);
  if (view.command != nullptr) {
    put(row, row_width, layout.field[3], view.command, layout.path_width);
    put_seconds(row, row_width, layout.field[4], view.command_seconds);
  }
}

}  // namespace quorl
