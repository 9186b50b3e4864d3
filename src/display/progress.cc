/*
 * Runs the status display's lifecycle around the shared display state. With a terminal,
 * display_start opens a wake pipe, loads curses, arms the crash restore and starts the display
 * thread, and installs the queuing sink only if that thread chose screen mode. While the screen is
 * up, messages and warnings wait in two linked queues under display.lock. display_stop joins the
 * thread before undoing the setup, then prints the queues, ends the prompt relays and frees the
 * job lines.
 */
#include "display/progress.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "display/display_state.h"
#include "display/display_thread.h"
#include "display/prompt_internal.h"
#include "runtime/terminal.h"
#include "text/message.h"

namespace quorl {

DisplayState display;

namespace {

void append(MessageQueue* queue, Message* message) {
  message->link = nullptr;
  if (queue->tail != nullptr) {
    queue->tail->link = message;
  } else {
    queue->head = message;
  }
  queue->tail = message;
}

void queue_message(Message* message) {
  std::lock_guard<std::mutex> hold(display.lock);
  append(&display.messages, message);
  // Only messages count as errors; warnings are queued without a count.
  ++display.error_count;
}

void queue_warning(Message* message) {
  std::lock_guard<std::mutex> hold(display.lock);
  append(&display.warnings, message);
}

const MessageSink SCREEN_SINK = {queue_message, queue_warning};

// Prints and frees every message of `queue`, each through `format`.
void print_queue(MessageQueue* queue, const char* format) {
  Message* message = queue->head;
  while (message != nullptr) {
    Message* next = message->link;
    std::printf(format, message->text);
    message_free(message);
    message = next;
  }
  *queue = MessageQueue{};
}

// ---- giving the terminal back after a crash ----------------------------------------------

struct termios crash_settings;
std::atomic<bool> crash_settings_saved{false};
std::atomic<bool> crash_screen{false};

// Only tcsetattr and write: this runs in a signal handler, on a heap that may be damaged.
void restore_after_crash() {
  // The flags are atomic because the crash handler reads them while other threads may change them.
  if (crash_screen.load()) {
    // Plain attributes, the cursor shown, the keypad in normal mode, the main screen back.
    static const char LEAVE[] = "\033[0m\033[?25h\033[?1l\033>\033[?1049l\r\n";
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, LEAVE, sizeof LEAVE - 1);
  }
  if (crash_settings_saved.load()) tcsetattr(STDIN_FILENO, TCSANOW, &crash_settings);
}

void close_wake_pipe() {
  if (display.wake_read >= 0) close(display.wake_read);
  if (display.wake_write >= 0) close(display.wake_write);
  display.wake_read = display.wake_write = -1;
}

void report_start_failure(int error) {
  std::fprintf(stderr, "Cannot start input thread, error %u\n", static_cast<unsigned>(error));
}

}  // namespace

void display_wake() {
  // The pipe was opened non-blocking, so a full pipe drops this byte instead of stalling the
  // caller; with no pipe the call does nothing.
  if (display.wake_write >= 0) {
    const char byte = 'w';
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t written = write(display.wake_write, &byte, 1);
  }
}

bool display_start(void (*abort_build)(void* context), void* context) {
  display.abort_build = abort_build;
  display.abort_context = context;
  display.error_count = display.succeeded_count = display.failed_count = 0;
  display.in_progress_count = 0;
  display.stop = false;
  display.screen_mode = false;
  {
    std::lock_guard<std::mutex> hold(display.prompt_lock);
    // The flag is reopened under prompt_lock because prompt_start waits on it under that lock, and
    // a previous stop left it closed.
    display.prompts_closed = false;
  }
  display.started = true;
  // No terminal means line mode, but started is still set so that display_stop runs its cleanup.
  if (terminal_type() == nullptr) return true;

  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    report_start_failure(errno);
    display.started = false;
    return false;
  }
  display.wake_read = ends[0];
  display.wake_write = ends[1];
  curses_load(&display.curses);
  // The terminal settings are saved and the crash restore is registered before the display thread
  // starts, so a crash from then on gets the terminal back.
  crash_settings_saved = tcgetattr(STDIN_FILENO, &crash_settings) == 0;
  crash_screen = display.curses.screen();
  terminal_set_crash_restore(restore_after_crash);
  terminal_set_redraw_wake(display.wake_write);

  const int error = display_thread_start();
  // The setup is undone in reverse order, leaving the terminal as it was.
  if (error != 0) {
    report_start_failure(error);
    terminal_set_redraw_wake(-1);
    terminal_set_crash_restore(nullptr);
    curses_unload(&display.curses);
    close_wake_pipe();
    display.started = false;
    return false;
  }
  display.thread_running = true;
  // The thread may have found the terminal impossible to draw on.
  crash_screen = display.screen_mode.load();
  if (display.screen_mode) set_message_sink(&SCREEN_SINK);
  return true;
}

void display_stop() {
  if (!display.started) return;
  if (display.thread_running) {
    // The wake byte makes the thread notice stop, and the thread is joined before the hooks, pipe
    // and curses it uses are taken away.
    display.stop = true;
    display_wake();
    pthread_join(display.thread, nullptr);
    display.thread_running = false;
  }
  terminal_set_crash_restore(nullptr);
  terminal_set_redraw_wake(-1);
  crash_screen = false;
  crash_settings_saved = false;
  // From here on texts are printed at once again.
  set_message_sink(nullptr);
  display.screen_mode = false;
  {
    std::lock_guard<std::mutex> hold(display.lock);
    // Messages are printed before warnings, and each queue is emptied as it is printed.
    print_queue(&display.messages, "%s\n");
    print_queue(&display.warnings, "WARNING: %s\n");
  }
  // Prompt records are freed only now that the display thread, which reads them through
  // prompt_active, has been joined.
  prompts_release_all();
  {
    std::lock_guard<std::mutex> hold(display.lock);
    // Every remaining job line and its three strings are freed, oldest first.
    JobLine* line = display.oldest_line;
    while (line != nullptr) {
      JobLine* next = line->next;
      std::free(line->machine_path);
      std::free(line->job_name);
      std::free(line->command);
      std::free(line);
      line = next;
    }
    display.oldest_line = display.newest_line = nullptr;
    display.in_progress_count = 0;
  }
  close_wake_pipe();
  curses_unload(&display.curses);
  std::fflush(stdout);
  display.started = false;
}

void announce_progress(Progress progress) {
  static const char* const TEXTS[] = {
      "Scheduling jobs",          "Running jobs",
      "All output is already made", "Generating the build log",
      "All jobs successfully completed", "At least one job failed",
  };
  // TEXTS must keep the order of Progress: SOME_FAILED, value 5, picks "At least one job failed".
  const char* text = TEXTS[static_cast<int>(progress)];
  if (!screen_mode()) {
    std::puts(text);
    std::fflush(stdout);
    return;
  }
  // On the screen only the three outcomes are posted; the other progress lines are dropped.
  switch (progress) {
    case Progress::ALL_MADE:
    case Progress::ALL_SUCCEEDED:
    case Progress::SOME_FAILED:
      post("{0}", {text_arg(text)});
      break;
    default:
      break;
  }
}

}  // namespace quorl
