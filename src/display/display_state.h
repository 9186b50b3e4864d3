// The process-wide state shared by the display thread, the posting threads and the ssh relays.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "display/curses_library.h"
#include "text/message.h"

namespace quorl {

struct JobLine {
  char* machine_path;
  char* job_name;
  char* command;  // owned, or null
  timespec job_start;
  timespec command_start;
  JobLine* previous;
  JobLine* next;
};

struct PromptRelay;

/// First-in first-out list of messages linked through their link word.
struct MessageQueue {
  Message* head = nullptr;
  Message* tail = nullptr;
};

struct DisplayState {
  // Under `lock`: the queues, the counts and the job lines.
  std::mutex lock;
  MessageQueue messages;
  MessageQueue warnings;
  uint32_t error_count = 0;
  uint32_t succeeded_count = 0;
  uint32_t failed_count = 0;
  uint32_t in_progress_count = 0;  // always the number of job lines
  JobLine* oldest_line = nullptr;
  JobLine* newest_line = nullptr;

  // Fixed while the display runs.
  bool started = false;
  bool thread_running = false;
  std::atomic<bool> screen_mode{false};
  CursesLibrary curses;
  void (*abort_build)(void* context) = nullptr;
  void* abort_context = nullptr;
  pthread_t thread{};
  int wake_read = -1;  // the display thread waits on it; any thread may wake it
  int wake_write = -1;
  std::atomic<bool> stop{false};

  // Under `prompt_lock`: the ssh prompts.
  std::mutex prompt_lock;
  std::condition_variable prompt_condition;
  PromptRelay* active_prompt = nullptr;
  PromptRelay* prompts = nullptr;  // every relay started, newest first
  bool prompts_closed = false;     // set at the stop: no prompt starts any more
};

extern DisplayState display;

/// Wakes the display thread from its wait for a key.
void display_wake();
/// True while the curses screen is drawn: texts are queued, not printed.
inline bool screen_mode() { return display.screen_mode; }

}  // namespace quorl
