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

const char STATUS_TITLE[] = "Quorlinvane 0.1.2024";
const char ABORT_HINT[] = "Press backspace to abort the build";

namespace {

constexpr int TITLE_LENGTH = sizeof STATUS_TITLE - 1;
constexpr int HINT_LENGTH = sizeof ABORT_HINT - 1;
// Job lines have their fields above this width.
constexpr int JOB_FIELDS_WIDTH = 50;

// The hint cut after its last whole word that fits in `room` columns; 0 when none does.
int hint_length_for(int room) {
  if (room >= HINT_LENGTH) return HINT_LENGTH;
  for (int length = room; length > 0; --length) {
    if (ABORT_HINT[length] == ' ') return length;
  }
  return 0;
}

}  // namespace

ScreenParts screen_parts(int width, int height) {
  ScreenParts parts{};
  parts.width = std::max(width, 0);
  parts.height = std::max(height, 0);
  if (parts.height == 0) return parts;
  if (parts.width <= 19) {
    parts.title_length = parts.width;
  } else {
    parts.title_column = parts.width / 2 - 10;
    parts.title_length = TITLE_LENGTH;
  }
  // The last row is the title's own on a one-row screen.
  if (parts.height >= 2) parts.hint_length = hint_length_for(parts.width - 1);
  parts.jobs_window = parts.height >= 6 && parts.width >= 3;
  parts.job_rows = parts.jobs_window ? parts.height - 5 : 0;
  parts.counts = parts.height >= 3;
  return parts;
}

CountColumns count_columns(const StatusLayout& layout, const ScreenParts& parts, int left_width,
                           int right_width) {
  CountColumns columns{-1, -1};
  if (!parts.counts) return columns;
  const int after_hint = parts.hint_length > 0 ? 1 + parts.hint_length + 1 : 0;
  const int left = std::max(layout.count_left, after_hint);
  if (left + left_width > parts.width) return columns;
  columns.left = left;
  const int right = std::max(layout.count_right, left + left_width + 1);
  if (right + right_width <= parts.width) columns.right = right;
  return columns;
}

JobRows job_rows(const ScreenParts& parts, uint32_t in_progress) {
  if (!parts.jobs_window) return {0, 0};
  const auto rows = static_cast<uint32_t>(parts.job_rows);
  const uint32_t fitting = parts.width > JOB_FIELDS_WIDTH ? rows : 0;
  if (in_progress <= fitting) return {static_cast<int>(in_progress), 0};
  // The last row says how many run beyond those shown.
  const uint32_t lines = fitting > 0 ? fitting - 1 : 0;
  return {static_cast<int>(lines), in_progress - lines};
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

bool format_more_line(char* row, int row_width, uint32_t more) {
  std::memset(row, ' ', static_cast<size_t>(std::max(row_width, 0)));
  char text[24];
  const uint32_t length = format_message(text, sizeof text, " +{0} more", {uint32_arg(more)}) - 1;
  if (static_cast<int>(length) > row_width) return false;
  std::memcpy(row, text, length);
  return true;
}

}  // namespace quorl
