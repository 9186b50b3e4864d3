#include "panic/panic.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include "panic/own_path.h"
#include "panic/panic_archive.h"
#include "panic/panic_map.h"
#include "panic/report_line.h"
#include "runtime/temp_file.h"
#include "runtime/terminal.h"

namespace quorl {

namespace {

constexpr char PANIC_MAP_FILE[] = "panic.map.bin";
constexpr char PANIC_MESSAGE_FILE[] = "panic.message.txt";
constexpr char PANIC_ARCHIVE_FILE[] = "panic.bin";
constexpr char PANIC_OPTION[] = "--panic";
constexpr int SECOND_PANIC_STATUS = 2;
constexpr int REPORT_STATUS = 1;

// Kept outside the heap, which may be what the crash damaged.
char own_path[4096];
char panic_option[sizeof PANIC_OPTION];
char* panic_argv[3];
char** environment;

sigset_t wait_mask;

// A fault in the handler must reach the handler again (and end the process there), so the
// fault signals stay deliverable while it runs.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL};

struct HandledSignal {
  int number;
  const char* name;
};
constexpr HandledSignal CRASH_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}};
// The ways a user, a terminal that goes away, or a service manager asks a build to stop.
constexpr HandledSignal INTERRUPT_SIGNALS[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
// How long an interrupted build may take to end in order before the panic report takes over.
constexpr time_t INTERRUPT_GRACE_SECONDS = 10;

std::atomic<int> triggered{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Set by the run before it starts children that outlive an exec; read by trigger_panic.
std::atomic<void (*)(void*)> release_hook{nullptr};
std::atomic<void*> release_context{nullptr};
static_assert(std::atomic<void (*)(void*)>::is_always_lock_free);

// What the first interrupt runs (the client's abort), and whether one came.
std::atomic<void (*)(void*)> interrupt_hook{nullptr};
std::atomic<void*> interrupt_context{nullptr};
std::atomic<int> interrupted{0};
pthread_mutex_t interrupt_lock = PTHREAD_MUTEX_INITIALIZER;

bool terminal_saved = false;
termios saved_terminal;

// A stack for the crash handler of the main thread, so that a stack overflow is reported too.
constexpr size_t HANDLER_STACK_SIZE = 256 * 1024;
void* handler_stack = nullptr;

const char* signal_name(int number) {
  for (const HandledSignal& handled : CRASH_SIGNALS) {
    if (handled.number == number) return handled.name;
  }
  return "unexpected signal";
}

void crash_action(int number) { trigger_panic(signal_name(number), OpenStreams::LEAVE); }

// An exception nothing caught. The libraries catch their own shortages and report them with
// their texts; one that escapes (a standard container anywhere else that could not grow) or
// any other stray exception leaves the run in a state it cannot go on from, so its logs go to
// the report like a crash's. Any thread may be here, in the middle of a stdio call.
[[noreturn]] void uncaught_exception_action() {
  const char* reason = "uncaught exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      reason = "Insufficient memory";
    } catch (...) {
    }
  }
  trigger_panic(reason, OpenStreams::LEAVE);
}

// The interrupts stay blocked in every thread and are taken here, whatever the main thread is
// doing (waiting for events, writing the build log, joining a thread): the first asks the build
// to stop in order; a second one, or a stop still running after the grace time, falls back to
// the panic report, which still saves the logs. Without a hook (before the build starts, after
// it has ended) an interrupt is not needed: the process is about to end on its own.
void* interrupt_thread(void*) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const HandledSignal& handled : INTERRUPT_SIGNALS) sigaddset(&interrupts, handled.number);
  bool timing = false;  // the grace time of a stop runs
  timespec deadline{};
  for (;;) {
    int number = -1;
    bool expired = false;
    if (!timing) {
      number = sigwaitinfo(&interrupts, nullptr);
    } else {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
      if (left.tv_nsec < 0) {
        left.tv_nsec += 1'000'000'000;
        --left.tv_sec;
      }
      if (left.tv_sec < 0) {
        expired = true;
      } else {
        number = sigtimedwait(&interrupts, nullptr, &left);
        expired = number < 0 && errno == EAGAIN;
      }
    }
    if (!expired && number < 0) continue;
    // Held through a panic: the run cannot take the hook away and go on to write files the
    // report would not know of.
    pthread_mutex_lock(&interrupt_lock);
    void (*hook)(void*) = interrupt_hook.load();
    if (hook == nullptr) {
      // The stop has come to its end (or the build has not begun): nothing to do.
      timing = false;
      pthread_mutex_unlock(&interrupt_lock);
      continue;
    }
    if (expired || interrupted.exchange(1) != 0) trigger_panic("SIGINT", OpenStreams::FLUSH);
    // Two interrupts that came together are the second interrupt already.
    const timespec now_or_never{0, 0};
    if (sigtimedwait(&interrupts, nullptr, &now_or_never) > 0) {
      trigger_panic("SIGINT", OpenStreams::FLUSH);
    }
    pthread_mutex_unlock(&interrupt_lock);
    timing = true;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += INTERRUPT_GRACE_SECONDS;
    hook(interrupt_context.load());
  }
  return nullptr;
}

void resize_action(int) { terminal_request_redraw(); }

bool install(int number, void (*handler)(int), int flags, const char* name) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigfillset(&action.sa_mask);
  for (int fault : FAULT_SIGNALS) sigdelset(&action.sa_mask, fault);
  while (sigaction(number, &action, nullptr) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "Cannot handle %s, error %u\n", name, unsigned(errno));
    return false;
  }
  return true;
}

bool block_main_thread_signals() {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : FAULT_SIGNALS) sigdelset(&blocked, fault);
  while (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "Cannot block signals, error %u\n", unsigned(errno));
    return false;
  }
  return true;
}

void install_handler_stack() {
  void* memory =
      mmap(nullptr, HANDLER_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = HANDLER_STACK_SIZE;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, HANDLER_STACK_SIZE);
    return;
  }
  handler_stack = memory;
}

// Gives the terminal back as the user had it: a full-screen display cannot clean up after
// itself once the process is replaced. Only async-signal-safe calls.
void restore_terminal() {
  terminal_crash_restore();
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

[[noreturn]] void rerun() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The report must finish even when the terminal it was started from goes away.
  sigaction(SIGHUP, &ignore, nullptr);
  execve(own_path, panic_argv, environment);
  uint32_t error = uint32_t(errno);
  write_error_line("Could not start {0}, error {1}\n", {text_arg(own_path), uint32_arg(error)});
  _exit(1);
}

// The processes the crashed run started (its ssh tunnels) are children of this process, which
// kept the run's process ID: nothing would end them otherwise.
void end_children_of_the_run() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    const long pid = std::strtol(entry->d_name, nullptr, 10);
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) continue;
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // "pid (name) state parent ...": the name may hold spaces and parentheses.
    const char* name_end = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    long parent = 0;
    if (name_end != nullptr && std::sscanf(name_end + 1, " %c %ld", &state, &parent) == 2 &&
        parent == self) {
      kill(static_cast<pid_t>(pid), SIGTERM);
    }
  }
  closedir(proc);
}

}  // namespace

bool panic_prepare(int argc, char** argv, char** envp) {
  environment = envp;
  if (argc < 1 || !find_own_path(argv[0], std::getenv("PATH"), own_path, sizeof own_path))
    return false;
  std::memcpy(panic_option, PANIC_OPTION, sizeof PANIC_OPTION);
  panic_argv[0] = own_path;
  panic_argv[1] = panic_option;
  panic_argv[2] = nullptr;
  terminal_saved = tcgetattr(STDIN_FILENO, &saved_terminal) == 0;
  // Blocked before the handlers go in, so that no SIGINT arrives while this thread is busy.
  if (!block_main_thread_signals()) return false;
  install_handler_stack();
  for (const HandledSignal& handled : CRASH_SIGNALS) {
    if (!install(handled.number, crash_action, SA_NODEFER | SA_ONSTACK, handled.name)) return false;
  }
  if (!install(SIGWINCH, resize_action, 0, "SIGWINCH")) return false;
  std::set_terminate(uncaught_exception_action);
  // Writes to a peer that has gone must fail with EPIPE, not end the process.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fprintf(stderr, "Cannot set SIGPIPE handler, error %m(%u)", unsigned(errno));
    return false;
  }
  sigfillset(&wait_mask);
  sigdelset(&wait_mask, SIGWINCH);
  // Started last: it inherits the mask that keeps the interrupts for it alone.
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  const int error = pthread_create(&thread, &attributes, interrupt_thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "Cannot start the interrupt thread, error %u\n", unsigned(error));
    return false;
  }
  return true;
}

void trigger_panic(const char* reason, OpenStreams streams) {
  // Once only, whichever thread comes first; a fault on the way ends the process here.
  if (triggered.exchange(1) != 0) _exit(SECOND_PANIC_STATUS);
  // Without a list the report cannot find the files, and nothing else would delete them.
  if (!temp_files_write_list(PANIC_MAP_FILE, reason, streams)) {
    temp_files_unlink_all();
  }
  if (streams == OpenStreams::FLUSH) {
    if (void (*release)(void*) = release_hook.load()) release(release_context.load());
  }
  // Lines already given to stdout would be lost with the process image when it is a pipe or
  // a file.
  if (streams == OpenStreams::FLUSH) std::fflush(stdout);
  restore_terminal();
  // The child goes at once; the process that replaces itself keeps the caller's process ID.
  // _Fork runs no fork handlers and takes no allocator lock, which a crash may hold.
  pid_t child = _Fork();
  if (child < 0) _exit(SECOND_PANIC_STATUS);
  if (child == 0) _exit(SECOND_PANIC_STATUS);
  rerun();
}

void panic_set_release(void (*release)(void* context), void* context) {
  release_context.store(context);
  release_hook.store(release);
}

void panic_set_interrupt(void (*interrupt)(void* context), void* context) {
  pthread_mutex_lock(&interrupt_lock);
  interrupt_context.store(context);
  interrupt_hook.store(interrupt);
  pthread_mutex_unlock(&interrupt_lock);
}

bool panic_interrupted() { return interrupted.load() != 0; }

void panic_report() {
  end_children_of_the_run();
  write_error_line("Panicking...\n");
  std::vector<std::string> files;
  make_panic_message(PANIC_MAP_FILE, PANIC_MESSAGE_FILE, &files);
  if (write_panic_archive(PANIC_ARCHIVE_FILE, files)) {
    for (const std::string& path : files) {
      if (!path.empty()) unlink(path.c_str());
    }
  } else {
    // Without a complete panic.bin the logs are the only record of the run: keep them.
    write_error_line("The files of this report are kept where they are:\n");
    for (const std::string& path : files) {
      if (!path.empty() && access(path.c_str(), F_OK) == 0) {
        write_error_line("  {0}\n", {text_arg(path.c_str())});
      }
    }
  }
  write_error_line(
      "The Quorlinvane client has panicked due to an internal bug\n"
      "Please send the file panic.bin to the quorl maintainers, as described under "
      "\"Reporting problems\" in the README\n"
      "NOTE: The panic.bin file will contain IP addresses, command lines and file names.\n"
      "      It will not contain file contents.\n");
  std::fflush(stdout);
  // A run that ended here did not build what it was asked to: never report success.
  _exit(REPORT_STATUS);
}

void panic_release() {
  if (handler_stack != nullptr) {
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
    munmap(handler_stack, HANDLER_STACK_SIZE);
    handler_stack = nullptr;
  }
}

const sigset_t* panic_wait_mask() { return &wait_mask; }



}  // namespace quorl
