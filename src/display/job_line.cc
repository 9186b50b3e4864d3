/*
 * Records each job's outcome and keeps the list of job lines that the display thread draws.
 * Outside screen mode, outcomes are printed at once and no job lines are kept. In screen mode, an
 * outcome becomes a message queued on the shared display state and raises a count, all under the
 * display lock. A job line is added with both start times set to now. Its command may be replaced
 * any number of times, and job_line_remove unlinks and frees it.
 */
#include "display/job_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "display/display_state.h"
#include "text/format.h"
#include "text/message.h"

namespace quorl {
namespace {

enum class Outcome { SUCCEEDED, FAILED };

void report_outcome(const char* format, const char* job_name, Outcome outcome) {
  if (!screen_mode()) {
    // Printed at once through a fixed buffer: a longer text is cut to 127 bytes.
    char buffer[128];
    format_message(buffer, sizeof buffer, format, {text_arg(job_name)});
    std::puts(buffer);
    return;
  }
  // The count below rises even when the message could not be built, so the counts stay right when
  // memory runs out.
  Message* message = message_build(format, {text_arg(job_name)});
  std::lock_guard<std::mutex> hold(display.lock);
  if (message != nullptr) {
    // Appending at the tail keeps the messages in the order they were reported.
    message->link = nullptr;
    if (display.messages.tail != nullptr) {
      display.messages.tail->link = message;
    } else {
      display.messages.head = message;
    }
    display.messages.tail = message;
  }
  if (outcome == Outcome::SUCCEEDED) {
    ++display.succeeded_count;
  } else {
    ++display.failed_count;
  }
}

char* copy_text(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// The command text as owned UTF-8: `length` bytes (or UTF-16 units when `wide`), ending early
// at a NUL.
char* copy_command(const void* text, uint32_t length, bool wide) {
  if (!wide) {
    const CountedText counted = {static_cast<const char*>(text), length};
    return format_owned("{0}", {counted_arg(counted)});
  }
  // One unit more than `length` holds a terminating zero, so the text stops after `length` units
  // when it has no NUL of its own.
  auto* units = static_cast<uint16_t*>(std::malloc((static_cast<size_t>(length) + 1) * 2));
  if (units == nullptr) return nullptr;
  std::memcpy(units, text, static_cast<size_t>(length) * 2);
  units[length] = 0;
  char* copy = format_owned("{0}", {utf16_arg(units)});
  std::free(units);
  return copy;
}

}  // namespace

void report_job_succeeded(const char* job_name) {
  report_outcome("The job {0} succeeded", job_name, Outcome::SUCCEEDED);
}

void report_job_failed(const char* job_name) {
  report_outcome("The job {0} failed", job_name, Outcome::FAILED);
}

JobLine* job_line_add(const char* machine_path, const char* job_name) {
  if (!screen_mode()) return nullptr;
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    int32_t error = errno;
    post("Cannot get the job time, error {0}", {int32_arg(error)});
    return nullptr;
  }
  // Zeroed memory leaves `next` and `command` null, so the new line ends the list and shows no
  // command until one is set.
  auto* line = static_cast<JobLine*>(std::calloc(1, sizeof(JobLine)));
  if (line == nullptr) return nullptr;
  line->machine_path = copy_text(machine_path);
  line->job_name = copy_text(job_name);
  if (line->machine_path == nullptr || line->job_name == nullptr) {
    std::free(line->machine_path);
    std::free(line->job_name);
    std::free(line);
    return nullptr;
  }
  line->job_start = now;
  line->command_start = now;
  // The links and in_progress_count change together under the lock, so the display thread sees a
  // count equal to the number of lines.
  std::lock_guard<std::mutex> hold(display.lock);
  line->previous = display.newest_line;
  if (display.newest_line != nullptr) {
    display.newest_line->next = line;
  } else {
    display.oldest_line = line;
  }
  display.newest_line = line;
  ++display.in_progress_count;
  return line;
}

void job_line_set_command(JobLine* line, const void* text, uint32_t length, CommandUnits units,
                          CommandClock clock) {
  if (line == nullptr || !screen_mode()) return;
  const bool restart = clock == CommandClock::RESTART;
  // Stays zero unless the clock restarts; otherwise command_start keeps its earlier value.
  timespec now{};
  if (restart && clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    int32_t error = errno;
    post("Cannot get the command time, error {0}", {int32_arg(error)});
    return;
  }
  char* command = copy_command(text, length, units == CommandUnits::UTF16);
  if (command == nullptr) return;
  char* old = nullptr;
  {
    std::lock_guard<std::mutex> hold(display.lock);
    old = line->command;
    line->command = command;
    if (restart) line->command_start = now;
  }
  // The old command is freed outside the lock; the display thread reads commands only under it, so
  // nothing there still holds this pointer.
  std::free(old);
}

void job_line_remove(JobLine* line) {
  // Outside screen mode job_line_add returns null and keeps no line, so there is nothing to
  // unlink.
  if (line == nullptr || !screen_mode()) return;
  {
    std::lock_guard<std::mutex> hold(display.lock);
    if (line->previous != nullptr) {
      line->previous->next = line->next;
    } else {
      display.oldest_line = line->next;
    }
    if (line->next != nullptr) {
      line->next->previous = line->previous;
    } else {
      display.newest_line = line->previous;
    }
    --display.in_progress_count;
  }
  std::free(line->machine_path);
  std::free(line->job_name);
  std::free(line->command);
  std::free(line);
}

}  // namespace quorl
