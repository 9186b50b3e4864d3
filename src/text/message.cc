/*
 * Builds messages as one malloc'd block, with the formatted text placed right after the header,
 * and hands them to the current sink. The sink pointer is atomic, and setting null restores the
 * line sink, which prints each message to standard output and then frees it.
 */
#include "text/message.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quorl {
namespace {

void print_message(Message* message) {
  std::puts(message->text);
  message_free(message);
}

void print_warning(Message* message) {
  std::printf("WARNING: %s\n", message->text);
  message_free(message);
}

const MessageSink LINE_SINK = {print_message, print_warning};
std::atomic<const MessageSink*> current_sink{&LINE_SINK};

}  // namespace

Message* message_build(const char* format, std::initializer_list<FormatArg> args) {
  uint32_t size = format_message(nullptr, 0, format, args);
  auto* message = static_cast<Message*>(std::malloc(sizeof(Message) + size));
  if (message == nullptr) return nullptr;
  message->link = nullptr;
  // The text lives in the same block, just past the Message, so the single free in message_free
  // releases both.
  message->text = reinterpret_cast<char*>(message + 1);
  format_message(message->text, size, format, args);
  return message;
}

void message_free(Message* message) { std::free(message); }

void set_message_sink(const MessageSink* sink) {
  current_sink.store(sink != nullptr ? sink : &LINE_SINK);
}

void post_message(Message* message) {
  // A null message, which message_build returns when allocation fails, is dropped.
  if (message != nullptr) current_sink.load()->post_message(message);
}

void post_warning(Message* message) {
  if (message != nullptr) current_sink.load()->post_warning(message);
}

char* format_owned(const char* format, std::initializer_list<FormatArg> args) {
  uint32_t size = format_message(nullptr, 0, format, args);
  // On allocation failure this returns null, and error_text_format then falls back to its fixed
  // text.
  auto* text = static_cast<char*>(std::malloc(size));
  if (text != nullptr) format_message(text, size, format, args);
  return text;
}

}  // namespace quorl
