// A test program that prepares for a panic as quorl does, registers two temporary logs with
// known content and then meets the trigger named by its first argument. Its "--panic" mode is
// quorl's report, so a test sees the whole road: handlers, map, re-run, report, status.
//
//   sigint        a second SIGINT arrives while the first one's stop has not ended (flushed logs
//                 and standard output)
//   stuck         the stop of a SIGINT has not ended after the grace time
//   protocol      the run gives up with "protocol error"
//   segv          a fault on the main thread
//   thread-segv   a fault on a thread that blocked its signals with block_all_signals
//   overflow      the main thread runs out of stack
//   memory        a standard container on the main thread cannot grow, and nothing catches it
//   thread-memory the same on a thread that blocked its signals with block_all_signals
//   exception     an exception other than a shortage that nothing catches
//   winch         SIGWINCH during the wait sets the registered redraw flag and nothing else
//   terminal      like sigint, after switching the terminal on standard input to raw mode
//                 and registering terminal reset bytes, as a full-screen display would
#include <pthread.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "panic/panic.h"
#include "runtime/event_loop.h"
#include "runtime/temp_file.h"
#include "runtime/terminal.h"

namespace {

using quorl::Flow;
using quorl::Stream;

constexpr char RESET_BYTES[] = "\x1b[?1049l";

// Stands in for the display's terminal restore: async-signal-safe, one write.
void write_reset_bytes() { (void)!write(STDOUT_FILENO, RESET_BYTES, sizeof RESET_BYTES - 1); }

Flow on_timer_error(Stream* stream, int) {
  quorl::stream_close(stream);
  return Flow::PENDING;
}

// Waits in the event loop, with the panic's wait mask, for up to `milliseconds`.
void wait_in_loop(int milliseconds) {
  Stream timer;
  timer.flags = quorl::STREAM_NO_FD;
  timer.mode = quorl::MODE_READ;
  timer.timeout_sec = milliseconds / 1000;
  timer.timeout_nsec = (milliseconds % 1000) * 1000000;
  timer.on_error = on_timer_error;
  Stream* streams[] = {&timer, nullptr};
  int error = 0;
  if (!quorl::event_loop_run(streams, quorl::panic_wait_mask(), &error))
    std::printf("loop failed %d\n", error);
}

// A page that may not be touched, rather than a null pointer that a sanitizer stops first.
void touch_forbidden_page() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

void* fault_on_thread(void*) {
  quorl::block_all_signals();
  touch_forbidden_page();
  return nullptr;
}

// As a std::vector does when the allocator has nothing left.
void run_out_of_memory() { throw std::bad_alloc(); }

void* run_out_of_memory_on_thread(void*) {
  quorl::block_all_signals();
  run_out_of_memory();
  return nullptr;
}

// Recurses until the stack is gone; the frame's array keeps the calls from being folded, and
// the flag only keeps the compiler from refusing a recursion without an end.
volatile bool keep_going = true;
int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = char(depth);
  return (keep_going ? overflow(depth + 1) : 0) + frame[0];
}

// A stop that never ends by itself.
void stop_nothing(void*) {}

// Interrupts the process and waits until the stop has begun.
void interrupt() {
  kill(getpid(), SIGINT);
  while (!quorl::panic_interrupted()) usleep(1000);
}

void make_logs() {
  quorl::temp_files_reset();
  quorl::TempFile* connection = quorl::temp_file_create("conn build1", "connlog");
  quorl::TempFile* job = quorl::temp_file_create("job main", "joblog");
  if (connection == nullptr || job == nullptr) return;
  // Left in the streams' buffers: only a flushing trigger puts them on disk.
  std::fputs("connection log content\n", connection->stream);
  std::fputs("job log content\n", job->stream);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  if (argc >= 2 && std::strcmp(argv[1], "--panic") == 0) quorl::panic_report();
  if (!quorl::panic_prepare(argc, argv, envp)) {
    std::fputs("Cannot prepare for panic", stderr);
    return 1;
  }
  const char* action = argc >= 2 ? argv[1] : "";
  make_logs();
  std::printf("before the panic\n");
  quorl::panic_set_interrupt(stop_nothing, nullptr);
  if (std::strcmp(action, "stuck") == 0) {
    interrupt();
    wait_in_loop(60000);
  } else if (std::strcmp(action, "sigint") == 0 || std::strcmp(action, "terminal") == 0) {
    if (std::strcmp(action, "terminal") == 0) {
      termios raw;
      if (tcgetattr(STDIN_FILENO, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      }
      quorl::terminal_set_crash_restore(write_reset_bytes);
    }
    interrupt();
    kill(getpid(), SIGINT);
    wait_in_loop(10000);
  } else if (std::strcmp(action, "protocol") == 0) {
    quorl::trigger_panic("protocol error", quorl::OpenStreams::FLUSH);
  } else if (std::strcmp(action, "segv") == 0) {
    touch_forbidden_page();
  } else if (std::strcmp(action, "thread-segv") == 0) {
    pthread_t thread;
    pthread_create(&thread, nullptr, fault_on_thread, nullptr);
    pthread_join(thread, nullptr);
  } else if (std::strcmp(action, "memory") == 0) {
    run_out_of_memory();
  } else if (std::strcmp(action, "thread-memory") == 0) {
    pthread_t thread;
    pthread_create(&thread, nullptr, run_out_of_memory_on_thread, nullptr);
    pthread_join(thread, nullptr);
  } else if (std::strcmp(action, "exception") == 0) {
    throw std::runtime_error("stray");
  } else if (std::strcmp(action, "overflow") == 0) {
    std::printf("%d\n", overflow(0));
  } else if (std::strcmp(action, "winch") == 0) {
    kill(getpid(), SIGWINCH);
    wait_in_loop(50);
    std::printf("redraw %d\n", quorl::terminal_take_redraw() ? 1 : 0);
  }
  std::printf("no panic\n");
  quorl::temp_files_remove_all();
  quorl::panic_release();
  return 0;
}
