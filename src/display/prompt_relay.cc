#include "display/prompt_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/curses_library.h"
#include "display/display_state.h"
#include "display/escape_filter.h"
#include "display/prompt_internal.h"
#include "runtime/terminal.h"
#include "runtime/thread_signals.h"

namespace quorl {

namespace {

// A growable byte buffer that reports a memory shortage instead of throwing.
struct ByteBuffer {
  unsigned char* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

bool buffer_append(ByteBuffer* buffer, unsigned char byte) {
  if (buffer->length == buffer->capacity) {
    const size_t capacity = buffer->capacity == 0 ? 32 : buffer->capacity * 2;
    auto* data = static_cast<unsigned char*>(std::malloc(capacity));
    if (data == nullptr) return false;
    if (buffer->length != 0) std::memcpy(data, buffer->data, buffer->length);
    // The typed line may hold a password: the old copy is wiped before it goes.
    if (buffer->data != nullptr) explicit_bzero(buffer->data, buffer->capacity);
    std::free(buffer->data);
    buffer->data = data;
    buffer->capacity = capacity;
  }
  buffer->data[buffer->length++] = byte;
  return true;
}

void buffer_release(ByteBuffer* buffer) {
  if (buffer->data != nullptr) explicit_bzero(buffer->data, buffer->capacity);
  std::free(buffer->data);
  *buffer = ByteBuffer{};
}

// Set once by the first prompt: written at the stop so that every relay thread leaves.
int stop_read = -1;
int stop_write = -1;

}  // namespace

struct PromptRelay {
  char* name;
  int terminal;   // the caller's descriptor, by which prompt_end finds the prompt
  int relay_fd;   // the relay's own duplicate, valid until the record is freed
  ByteBuffer received;  // under the prompt lock
  ByteBuffer typed;     // display thread only
  bool first_output;
  bool prompt_seen;
  EscapeFilter filter;
  pthread_t thread;
  PromptRelay* next;
};

namespace {

// ---- what ssh writes, under the prompt lock --------------------------------------------

void ignore_sequence(void*) {}

void screen_line_end(void* context) {
  auto* relay = static_cast<PromptRelay*>(context);
  if (display.active_prompt == relay) buffer_append(&relay->received, 0x0A);
}

void screen_character(void* context, unsigned char byte) {
  auto* relay = static_cast<PromptRelay*>(context);
  // Text that comes after the prompt has ended is never drawn; it is not kept either.
  if (display.active_prompt == relay) buffer_append(&relay->received, byte);
}

// The name goes in front of every line, written with the line's first character so that no
// empty "name: " is left behind the last line.
void print_name_once(PromptRelay* relay) {
  if (!relay->first_output) return;
  std::printf("%s: ", relay->name);
  relay->first_output = false;
}

void line_line_end(void* context) {
  auto* relay = static_cast<PromptRelay*>(context);
  print_name_once(relay);
  std::putchar('\n');
  std::fflush(stdout);
  relay->first_output = true;
  relay->prompt_seen = false;
}

void line_character(void* context, unsigned char byte) {
  auto* relay = static_cast<PromptRelay*>(context);
  if (byte == 0x0D) return;
  print_name_once(relay);
  std::putchar(byte);
  // A prompt ends in ":" and waits for the user: it must be visible before they type.
  if (byte == ':') relay->prompt_seen = true;
  if (relay->prompt_seen) std::fflush(stdout);
}

const EscapeFilterCallbacks SCREEN_CALLBACKS = {ignore_sequence, screen_line_end,
                                                screen_character};
const EscapeFilterCallbacks LINE_CALLBACKS = {ignore_sequence, line_line_end, line_character};

// ---- the relay thread ------------------------------------------------------------------

void* relay_thread(void* argument) {
  block_all_signals();
  auto* relay = static_cast<PromptRelay*>(argument);

  // ssh reads the typed line byte by byte and nothing it is sent is echoed back.
  struct termios settings;
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return nullptr;
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ECHONL);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  tcsetattr(relay->relay_fd, TCSANOW, &settings);

  unsigned char chunk[256];
  while (true) {
    pollfd fds[2] = {{relay->relay_fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t got = read(relay->relay_fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // ssh has closed its terminal
    {
      std::lock_guard<std::mutex> hold(display.prompt_lock);
      escape_filter_feed(&relay->filter, chunk, static_cast<size_t>(got));
    }
    if (display.screen_mode) display_wake();
  }
  return nullptr;
}

void relay_free(PromptRelay* relay) {
  std::free(relay->name);
  if (relay->relay_fd >= 0) close(relay->relay_fd);
  buffer_release(&relay->received);
  buffer_release(&relay->typed);
  std::free(relay);
}

bool open_stop_pipe() {
  if (stop_read >= 0) return true;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  stop_read = ends[0];
  stop_write = ends[1];
  return true;
}

void write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // ssh is gone; the line has nowhere to go
    data += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace

int prompt_start(const char* command_line, int terminal_fd) {
  auto* relay = static_cast<PromptRelay*>(std::calloc(1, sizeof(PromptRelay)));
  if (relay == nullptr) return ENOMEM;
  const char* space = std::strrchr(command_line, ' ');
  relay->name = strdup(space != nullptr ? space + 1 : command_line);
  relay->terminal = terminal_fd;
  relay->first_output = true;
  // The relay reads and writes its own duplicate, so a descriptor the caller closes and the
  // system hands out again is never read by mistake.
  relay->relay_fd = fcntl(terminal_fd, F_DUPFD_CLOEXEC, 3);
  if (relay->name == nullptr || relay->relay_fd < 0) {
    const int error = relay->name == nullptr ? ENOMEM : errno;
    relay_free(relay);
    return error;
  }
  escape_filter_init(&relay->filter, display.screen_mode ? SCREEN_CALLBACKS : LINE_CALLBACKS,
                     relay);

  std::unique_lock<std::mutex> hold(display.prompt_lock);
  if (!open_stop_pipe()) {
    const int error = errno;
    hold.unlock();
    relay_free(relay);
    return error;
  }
  display.prompt_condition.wait(
      hold, [] { return display.active_prompt == nullptr || display.prompts_closed; });
  if (display.prompts_closed) {
    // The display is stopping: no relay may start behind its back.
    hold.unlock();
    relay_free(relay);
    return ECANCELED;
  }
  display.active_prompt = relay;
  relay->next = display.prompts;
  display.prompts = relay;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int error = pthread_create(&relay->thread, nullptr, relay_thread, relay);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    display.prompts = relay->next;
    display.active_prompt = nullptr;
    display.prompt_condition.notify_all();
    hold.unlock();
    relay_free(relay);
    return error;
  }
  return 0;
}

void prompt_end(int terminal_fd) {
  {
    std::lock_guard<std::mutex> hold(display.prompt_lock);
    if (display.active_prompt == nullptr || display.active_prompt->terminal != terminal_fd) return;
    display.active_prompt = nullptr;
    display.prompt_condition.notify_all();
  }
  // The prompt window goes; the screen under it is drawn again.
  terminal_request_redraw();
}

PromptRelay* prompt_active() {
  std::lock_guard<std::mutex> hold(display.prompt_lock);
  return display.active_prompt;
}

const char* prompt_name(const PromptRelay* relay) { return relay->name; }

size_t prompt_take_received(PromptRelay* relay, unsigned char** text) {
  std::lock_guard<std::mutex> hold(display.prompt_lock);
  *text = nullptr;
  const size_t length = relay->received.length;
  if (length == 0) return 0;
  *text = static_cast<unsigned char*>(std::malloc(length));
  if (*text == nullptr) return 0;
  std::memcpy(*text, relay->received.data, length);
  relay->received.length = 0;
  return length;
}

void prompt_key(PromptRelay* relay, int key) {
  // Keys that curses names by a code of its own: Enter on the keypad sends the line, every
  // other function key (arrows and the like) has no byte to give.
  if (key == CURSES_KEY_ENTER) key = 0x0D;
  if (key > 0xFF && key != CURSES_KEY_BACKSPACE) return;
  const unsigned char code = static_cast<unsigned char>(key % 256);
  ByteBuffer* typed = &relay->typed;
  switch (code) {
    case 0x07:
    case 0x08:
    case 0x7F:
      // One character goes: its last byte and the UTF-8 continuation bytes before it.
      while (typed->length > 0) {
        const unsigned char last = typed->data[--typed->length];
        if ((last & 0xC0) != 0x80) break;
      }
      return;
    case 0x0A:
    case 0x0D:
      if (!buffer_append(typed, 0x0A)) return;
      write_all(relay->relay_fd, typed->data, typed->length);
      explicit_bzero(typed->data, typed->length);
      typed->length = 0;
      return;
    default:
      buffer_append(typed, code);
      return;
  }
}

void prompts_release_all() {
  PromptRelay* relays = nullptr;
  {
    std::lock_guard<std::mutex> hold(display.prompt_lock);
    relays = display.prompts;
    display.prompts = nullptr;
    display.active_prompt = nullptr;
    display.prompts_closed = true;
    display.prompt_condition.notify_all();
  }
  if (relays == nullptr) return;
  const char byte = 's';
  [[maybe_unused]] ssize_t written = write(stop_write, &byte, 1);
  while (relays != nullptr) {
    PromptRelay* next = relays->next;
    pthread_join(relays->thread, nullptr);
    relay_free(relays);
    relays = next;
  }
  close(stop_read);
  close(stop_write);
  stop_read = stop_write = -1;
}

}  // namespace quorl
