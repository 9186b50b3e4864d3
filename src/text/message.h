// Messages for the user: one heap block per formatted text, handed to a process-wide sink.
#pragma once

#include <initializer_list>

#include "text/format.h"

namespace quorl {

/// One formatted text for the display: a link word for the queue that holds it, the text
/// pointer, then the text itself in the same block. Released as a whole with message_free.
struct Message {
  Message* link;
  char* text;
};

/// Formats `format` twice (measure, then fill an allocation of exactly that size) into a new
/// Message. Returns null when memory is short: the message is dropped without a report.
Message* message_build(const char* format, std::initializer_list<FormatArg> args = {});

/// Releases a Message block.
void message_free(Message* message);

/// Where posted texts go. The display installs its own; quorld installs one that logs.
struct MessageSink {
  void (*post_message)(Message* message);
  void (*post_warning)(Message* message);
};

/// Installs `sink` (null restores the line-mode sink, which prints at once on standard output).
void set_message_sink(const MessageSink* sink);

/// Takes ownership of `message` (null is ignored) and hands it to the sink.
void post_message(Message* message);
/// Takes ownership of `message` (null is ignored) and hands it to the sink as a warning.
void post_warning(Message* message);

/// Builds and posts a message in one call.
inline void post(const char* format, std::initializer_list<FormatArg> args = {}) {
  post_message(message_build(format, args));
}

/// Builds and posts a message, for an operation that reports its own failure to the user.
/// Always returns false, for `return post_failure(...)`.
inline bool post_failure(const char* format, std::initializer_list<FormatArg> args = {}) {
  post(format, args);
  return false;
}

/// Builds an owned text with malloc (two passes); null when memory is short.
char* format_owned(const char* format, std::initializer_list<FormatArg> args = {});

}  // namespace quorl
