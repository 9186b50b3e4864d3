#include "display/display_thread.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "display/display_state.h"
#include "display/prompt_internal.h"
#include "display/status_layout.h"
#include "runtime/terminal.h"
#include "text/message.h"
#include "runtime/thread_signals.h"

namespace quorl {

struct DisplayHandshake {
  std::mutex lock;
  std::condition_variable condition;
  bool opened = false;
};

namespace {

constexpr int KEY_WAIT_MS = 1000;
constexpr size_t PROMPT_TEXT_KEPT = 2048;

// Everything the display thread draws with; touched by no other thread.
struct Screen {
  const CursesApi* api;
  CursesWindow* standard;
  CursesWindow* jobs;
  int height;
  int width;
  short pair;
  StatusLayout layout;
  ScreenParts parts;         // what fits the screen now
  CountColumns count_place;  // where the counts were drawn last
  int64_t shown_counts[4];   // last drawn; -1 draws again
  int lines_drawn;           // rows written on the jobs window now
  bool input_closed;         // the keyboard hung up: wait on the wake pipe only
  bool drain;                // curses may hold keys already read: ask before waiting

  // The prompt window and the prompt it was made for.
  CursesWindow* prompt_window;
  PromptRelay* prompt_owner;
  int prompt_height;
  int prompt_width;
  int prompt_row;
  int prompt_column;
  bool prompt_titled;
  // The latest text written to the prompt window, written again when a resize lays the window
  // out anew, so the question does not vanish.
  unsigned char prompt_text[PROMPT_TEXT_KEPT];
  size_t prompt_text_length;
};

CursesChar pair_attribute(short pair) { return static_cast<CursesChar>(pair) << 8; }

void set_window_attributes(Screen* screen, CursesWindow* window) {
  if (screen->api->wattr_set != nullptr) {
    screen->api->wattr_set(window, 0, screen->pair, nullptr);
  }
}

uint32_t seconds_between(const timespec& from, const timespec& to) {
  const int64_t seconds = static_cast<int64_t>(to.tv_sec) - from.tv_sec -
                          (to.tv_nsec < from.tv_nsec ? 1 : 0);
  return seconds < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(seconds, UINT32_MAX));
}

// ---- status ----------------------------------------------------------------------------

// Writes the first `length` bytes of `text` (at most 63, and never past its end) at `row`,
// `column` of `window`.
void put_text(Screen* screen, CursesWindow* window, int row, int column, const char* text,
              int length) {
  char cut[64];
  const size_t kept = strnlen(text, static_cast<size_t>(std::clamp(length, 0, 63)));
  std::memcpy(cut, text, kept);
  cut[kept] = '\0';
  screen->api->mvwaddstr(window, row, column, cut);
}

int text_width(const char* text) {
  int width = static_cast<int>(std::strlen(text));
  while (width > 0 && text[width - 1] == ' ') --width;
  return width;
}

// Draws the four counts when one of them or their place changed. Both count rows are written
// anew from the end of the hint, so a count that moved or shrank leaves nothing behind.
void draw_counts(Screen* screen, const uint32_t counts[4]) {
  static const char* const FORMATS[4] = {"Error Count: {0}", "Succeeded Count: {0}",
                                         "Failed Count: {0}", "In Progress Count: {0}  "};
  char texts[4][32];
  for (int i = 0; i < 4; ++i) {
    format_message(texts[i], sizeof texts[i], FORMATS[i], {uint32_arg(counts[i])});
  }
  const int left_width = std::max(text_width(texts[0]), text_width(texts[2]));
  const int right_width = std::max(text_width(texts[1]), text_width(texts[3]));
  const CountColumns place = count_columns(screen->layout, screen->parts, left_width, right_width);
  bool changed = place.left != screen->count_place.left || place.right != screen->count_place.right;
  for (int i = 0; i < 4; ++i) changed = changed || counts[i] != screen->shown_counts[i];
  if (!changed) return;
  for (int i = 0; i < 4; ++i) screen->shown_counts[i] = counts[i];
  screen->count_place = place;
  if (!screen->parts.counts) return;
  const CursesApi& api = *screen->api;
  const int upper = screen->height - 2;
  const int lower = screen->height - 1;
  api.wmove(screen->standard, upper, 0);
  api.wclrtoeol(screen->standard);
  api.wmove(screen->standard, lower, screen->parts.hint_length + 1);
  api.wclrtoeol(screen->standard);
  const int columns[2] = {place.left, place.right};
  for (int side = 0; side < 2; ++side) {
    const int column = columns[side];
    if (column < 0) continue;
    // The trailing blanks of "In Progress Count" stop at the screen's edge.
    const int room = screen->width - column;
    put_text(screen, screen->standard, upper, column, texts[side], room);
    put_text(screen, screen->standard, lower, column, texts[side + 2], room);
  }
}

bool jobs_shown(const Screen* screen) {
  return screen->jobs != nullptr && screen->parts.jobs_window;
}

// Rebuilds the counts and the job lines. False when nothing could be drawn.
bool refresh_status(Screen* screen) {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    int32_t error = errno;
    return post_failure("Cannot get the status time, error {0}", {int32_arg(error)});
  }
  const int row_width = std::max(screen->width - 2, 0);
  const size_t row_size = static_cast<size_t>(row_width) + 1;
  uint32_t counts[4];
  JobRows shown{};
  int rows_used = 0;
  char* rows = nullptr;
  {
    std::lock_guard<std::mutex> hold(display.lock);
    counts[0] = display.error_count;
    counts[1] = display.succeeded_count;
    counts[2] = display.failed_count;
    counts[3] = display.in_progress_count;
    shown = job_rows(screen->parts, display.in_progress_count);
    rows_used = shown.lines + (shown.more > 0 ? 1 : 0);
    if (rows_used > 0) {
      rows = static_cast<char*>(std::malloc(static_cast<size_t>(rows_used) * row_size));
      if (rows == nullptr) return false;
      const JobLine* line = display.oldest_line;
      for (int i = 0; i < shown.lines && line != nullptr; ++i, line = line->next) {
        char* row = rows + static_cast<size_t>(i) * row_size;
        const JobLineView view = {line->machine_path, line->job_name,
                                  seconds_between(line->job_start, now), line->command,
                                  seconds_between(line->command_start, now)};
        format_job_line(row, row_width, screen->layout, view);
        row[row_width] = '\0';
      }
    }
  }
  if (shown.more > 0) {
    char* row = rows + static_cast<size_t>(shown.lines) * row_size;
    // A count too long for the row leaves the row blank.
    (void)format_more_line(row, row_width, shown.more);
    row[row_width] = '\0';
  }
  draw_counts(screen, counts);
  const CursesApi& api = *screen->api;
  if (!jobs_shown(screen)) rows_used = 0;
  for (int i = 0; i < rows_used; ++i) {
    api.mvwaddstr(screen->jobs, i + 1, 1, rows + static_cast<size_t>(i) * row_size);
  }
  std::free(rows);
  if (screen->lines_drawn > rows_used) {
    for (int row = rows_used; row < screen->lines_drawn; ++row) {
      api.wmove(screen->jobs, row + 1, 1);
      api.wclrtoeol(screen->jobs);
    }
    api.wborder(screen->jobs, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  screen->lines_drawn = rows_used;
  return true;
}


// ---- prompt window ---------------------------------------------------------------------

void prompt_write_title(Screen* screen) {
  const char* name = prompt_name(screen->prompt_owner);
  const int length = static_cast<int>(std::strlen(name));
  screen->prompt_titled = screen->prompt_height >= 4 && screen->prompt_width / 2 >= length / 2;
  if (screen->prompt_titled) {
    screen->api->mvwaddstr(screen->prompt_window, 1, screen->prompt_width / 2 - length / 2,
                           name);
  }
}

// Sizes and places the prompt window for the screen size and starts writing at its top.
void prompt_layout(Screen* screen) {
  const CursesApi& api = *screen->api;
  const int height = screen->height < 8 ? screen->height - 2 : 6;
  const int width = screen->width < 72 ? screen->width - 2 : 70;
  const int top = screen->height / 2 < 8 ? 2 : screen->height / 2 - 3;
  const int left = screen->width / 2 < 72 ? 2 : screen->width / 2 - 35;
  screen->prompt_height = height;
  screen->prompt_width = width;
  // Moved to the corner first: curses refuses to move or grow a window past the screen's edge,
  // and the old place may not fit the new size.
  api.mvwin(screen->prompt_window, 0, 0);
  api.wresize(screen->prompt_window, std::max(height, 1), std::max(width, 1));
  api.mvwin(screen->prompt_window, top, left);
  api.wclear(screen->prompt_window);
  api.wborder(screen->prompt_window, 0, 0, 0, 0, 0, 0, 0, 0);
  prompt_write_title(screen);
  screen->prompt_row = screen->prompt_titled ? 2 : 1;
  screen->prompt_column = 1;
}

bool prompt_create(Screen* screen, PromptRelay* relay) {
  const CursesApi& api = *screen->api;
  CursesWindow* window = api.newwin(1, 1, 0, 0);
  if (window == nullptr) return false;
  screen->prompt_window = window;
  screen->prompt_owner = relay;
  screen->prompt_text_length = 0;
  api.scrollok(window, true);
  api.wbkgd(window, pair_attribute(screen->pair));
  set_window_attributes(screen, window);
  prompt_layout(screen);
  api.keypad(window, true);
  api.leaveok(window, true);
  return true;
}

void prompt_delete(Screen* screen) {
  if (screen->prompt_window == nullptr) return;
  const CursesApi& api = *screen->api;
  api.delwin(screen->prompt_window);
  screen->prompt_window = nullptr;
  screen->prompt_owner = nullptr;
  // What the window covered is drawn again from the windows below it.
  api.touchline(screen->standard, 0, screen->height);
  if (screen->jobs != nullptr) api.touchline(screen->jobs, 0, std::max(screen->height - 3, 1));
}

void prompt_new_line(Screen* screen) {
  const CursesApi& api = *screen->api;
  screen->prompt_column = 1;
  if (screen->prompt_row < screen->prompt_height - 2) {
    ++screen->prompt_row;
    return;
  }
  api.wscrl(screen->prompt_window, 1);
  api.wmove(screen->prompt_window, screen->prompt_row, 0);
  api.wclrtoeol(screen->prompt_window);
  if (screen->prompt_height > 3) {
    // The title row scrolled too: it gets its own row back.
    api.wmove(screen->prompt_window, 1, 0);
    api.wclrtoeol(screen->prompt_window);
    prompt_write_title(screen);
  }
  api.wborder(screen->prompt_window, 0, 0, 0, 0, 0, 0, 0, 0);
}

void prompt_write(Screen* screen, const unsigned char* text, size_t length) {
  const CursesApi& api = *screen->api;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = text[i];
    if (byte == 0x0A) {
      prompt_new_line(screen);
      continue;
    }
    if (byte == 0x0D) continue;
    if (screen->prompt_column >= screen->prompt_width - 2) prompt_new_line(screen);
    api.wmove(screen->prompt_window, screen->prompt_row, screen->prompt_column);
    api.waddch(screen->prompt_window, byte);
    ++screen->prompt_column;
  }
}

void prompt_keep(Screen* screen, const unsigned char* text, size_t length) {
  if (length == 0) return;
  if (length >= PROMPT_TEXT_KEPT) {
    text += length - PROMPT_TEXT_KEPT;
    length = PROMPT_TEXT_KEPT;
  }
  size_t& kept = screen->prompt_text_length;
  if (kept + length > PROMPT_TEXT_KEPT) {
    const size_t dropped = kept + length - PROMPT_TEXT_KEPT;
    std::memmove(screen->prompt_text, screen->prompt_text + dropped, kept - dropped);
    kept -= dropped;
  }
  std::memcpy(screen->prompt_text + kept, text, length);
  kept += length;
}

void prompt_draw(Screen* screen, PromptRelay* relay) {
  const CursesApi& api = *screen->api;
  unsigned char* text = nullptr;
  const size_t length = prompt_take_received(relay, &text);
  if (screen->prompt_window == nullptr && !prompt_create(screen, relay)) {
    std::free(text);
    return;
  }
  const bool status_drawn = refresh_status(screen);
  prompt_write(screen, text, length);
  prompt_keep(screen, text, length);
  std::free(text);
  if (status_drawn) api.wnoutrefresh(screen->standard);
  if (jobs_shown(screen)) api.wnoutrefresh(screen->jobs);
  api.touchline(screen->prompt_window, 0, std::max(screen->prompt_height, 1));
  api.wnoutrefresh(screen->prompt_window);
  api.doupdate();
}

// ---- whole screen ----------------------------------------------------------------------

void full_redraw(Screen* screen) {
  const CursesApi& api = *screen->api;
  screen->parts = screen_parts(screen->width, screen->height);
  // The whole screen is cleared, not only the rows written on it: after a resize any row may
  // hold a piece of the old frame, and the terminal itself is cleared at the next update.
  api.wbkgd(screen->standard, pair_attribute(screen->pair));
  api.wclear(screen->standard);
  if (screen->jobs != nullptr) {
    api.wresize(screen->jobs, std::max(screen->height - 3, 1), std::max(screen->width, 1));
    api.mvwin(screen->jobs, 1, 0);
    // A window grown by a resize keeps its old border inside; the lines are all written again.
    api.wclear(screen->jobs);
    screen->lines_drawn = 0;
  }
  screen->layout = status_layout(screen->width);
  for (int64_t& count : screen->shown_counts) count = -1;
  screen->count_place = {-1, -1};

  const ScreenParts& parts = screen->parts;
  if (parts.title_length > 0) {
    put_text(screen, screen->standard, 0, parts.title_column, STATUS_TITLE, parts.title_length);
  }
  if (parts.hint_length > 0) {
    put_text(screen, screen->standard, screen->height - 1, 1, ABORT_HINT, parts.hint_length);
  }
  api.touchline(screen->standard, 0, std::max(screen->height, 1));

  if (jobs_shown(screen)) {
    api.wbkgd(screen->jobs, pair_attribute(screen->pair));
    api.wborder(screen->jobs, 0, 0, 0, 0, 0, 0, 0, 0);
    api.touchline(screen->jobs, 0, std::max(screen->height - 3, 1));
  }
  refresh_status(screen);
  if (screen->prompt_window != nullptr) {
    prompt_layout(screen);
    prompt_write(screen, screen->prompt_text, screen->prompt_text_length);
  }

  api.wnoutrefresh(screen->standard);
  if (jobs_shown(screen)) api.wnoutrefresh(screen->jobs);
  if (screen->prompt_window != nullptr) api.wnoutrefresh(screen->prompt_window);
  api.doupdate();
}

void set_up_screen(Screen* screen) {
  const CursesApi& api = *screen->api;
  api.cbreak();
  api.noecho();
  // The thread waits for keys itself (so that a stop or a resize wakes it at once) and asks
  // curses only when input is there.
  api.timeout(0);
  api.nonl();
  api.keypad(screen->standard, true);
  api.leaveok(screen->standard, true);
  api.curs_set(0);
  screen->pair = api.has_colors() && api.start_color() != -1 && api.init_pair(1, 7, 4) != -1 &&
                         api.init_pair(2, 3, 4) != -1
                     ? 1
                     : 0;
  screen->height = api.getmaxy(screen->standard);
  screen->width = api.getmaxx(screen->standard);
  screen->jobs = api.newwin(std::max(screen->height - 3, 1), std::max(screen->width, 1), 1, 0);
  if (screen->jobs != nullptr) {
    api.keypad(screen->jobs, true);
    api.leaveok(screen->jobs, true);
    set_window_attributes(screen, screen->jobs);
  }
  set_window_attributes(screen, screen->standard);
  full_redraw(screen);
}

void resize(Screen* screen) {
  winsize size;
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) {
    screen->api->resizeterm(size.ws_row, size.ws_col);
    screen->height = size.ws_row;
    screen->width = size.ws_col;
  }
  full_redraw(screen);
}

// ---- keys ------------------------------------------------------------------------------

void drain_wake_pipe() {
  char bytes[64];
  while (read(display.wake_read, bytes, sizeof bytes) > 0) {
  }
}

// The next key, or -1 after a second without one or when woken.
int next_key(Screen* screen) {
  const CursesApi& api = *screen->api;
  if (screen->drain) {
    const int key = api.wgetch(screen->standard);
    if (key != -1) return key;
    screen->drain = false;
  }
  pollfd fds[2] = {{display.wake_read, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const int ready = poll(fds, screen->input_closed ? 1 : 2, KEY_WAIT_MS);
  if (ready <= 0) return -1;
  if (fds[0].revents != 0) drain_wake_pipe();
  const short events = fds[1].revents;
  if (screen->input_closed || events == 0) return -1;
  // A terminal that hung up stays readable with nothing to read: it is not waited on again,
  // or the wait would return at once forever.
  if ((events & POLLIN) == 0) {
    screen->input_closed = true;
    return -1;
  }
  const int key = api.wgetch(screen->standard);
  if (key == -1 && (events & (POLLHUP | POLLERR)) != 0) screen->input_closed = true;
  screen->drain = key != -1;
  return key;
}

bool is_backspace(int key) { return key == CURSES_KEY_BACKSPACE || key == 0x7F || key == 0x08; }

// ---- the thread ------------------------------------------------------------------------

void run(Screen* screen) {
  const CursesApi& api = *screen->api;
  const bool drawing = display.screen_mode;
  while (true) {
    const int key = next_key(screen);
    PromptRelay* prompt = prompt_active();
    if (drawing && screen->prompt_window != nullptr && screen->prompt_owner != prompt) {
      prompt_delete(screen);
    }
    if (display.stop.load()) break;
    if (terminal_take_redraw()) {
      if (!drawing || api.resizeterm == nullptr) continue;
      resize(screen);
    } else if (drawing && key == CURSES_KEY_RESIZE) {
      // Curses handled the resize itself (its own signal handler was in place): only the
      // layout is left to do.
      screen->height = api.getmaxy(screen->standard);
      screen->width = api.getmaxx(screen->standard);
      full_redraw(screen);
    }
    if (key != -1 && key != CURSES_KEY_RESIZE) {
      if (prompt != nullptr) {
        prompt_key(prompt, key);
      } else if (drawing && is_backspace(key) && display.abort_build != nullptr) {
        display.abort_build(display.abort_context);
      }
      continue;
    }
    if (!drawing) continue;
    if (prompt != nullptr) {
      prompt_draw(screen, prompt);
      continue;
    }
    const bool refreshed = refresh_status(screen);
    prompt_delete(screen);
    if (refreshed) {
      api.wnoutrefresh(screen->standard);
      if (jobs_shown(screen)) api.wnoutrefresh(screen->jobs);
      api.doupdate();
    } else if (jobs_shown(screen)) {
      api.wrefresh(screen->jobs);
    }
  }
}

void* display_thread(void* argument) {
  block_all_signals();

  auto* handshake = static_cast<DisplayHandshake*>(argument);
  Screen screen{};
  screen.api = &display.curses.api;
  screen.standard = curses_open(&display.curses);
  display.screen_mode = display.curses.screen();
  {
    std::lock_guard<std::mutex> hold(handshake->lock);
    handshake->opened = true;
    handshake->condition.notify_one();
  }
  // The handshake is gone from here on.
  if (display.screen_mode) set_up_screen(&screen);
  run(&screen);
  if (display.screen_mode) {
    prompt_delete(&screen);
    if (screen.jobs != nullptr) screen.api->delwin(screen.jobs);
  }
  curses_close(&display.curses);
  return nullptr;
}

}  // namespace

int display_thread_start() {
  DisplayHandshake handshake;
  // The thread starts with every signal blocked, so none can reach it before it says so.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int error = pthread_create(&display.thread, nullptr, display_thread, &handshake);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return error;
  std::unique_lock<std::mutex> hold(handshake.lock);
  handshake.condition.wait(hold, [&handshake] { return handshake.opened; });
  return 0;
}

}  // namespace quorl
