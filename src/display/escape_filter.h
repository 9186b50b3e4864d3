// Removes the VT100 and VT52 control sequences from what ssh and remote shells write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl {

/// Callbacks of an EscapeFilter; `context` is passed through.
struct EscapeFilterCallbacks {
  void (*control_sequence)(void* context);
  void (*line_end)(void* context);
  void (*character)(void* context, unsigned char byte);
};

/// Byte-wise parser state; a sequence may continue from one chunk into the next.
struct EscapeFilter {
  EscapeFilterCallbacks callbacks;
  void* context;
  bool in_sequence = false;
  // For each known sequence, how many of its elements are matched (-1: no longer possible),
  // and whether its current element is a number that has seen a digit.
  int8_t matched[128];
  bool in_number[128];
};

/// Sets up `filter` in plain text with its callbacks.
void escape_filter_init(EscapeFilter* filter, const EscapeFilterCallbacks& callbacks,
                        void* context);
/// Feeds one chunk: 0A calls line_end, a complete known sequence calls control_sequence,
/// every other byte calls character. A sequence that turns out unknown gives the character
/// 1B and drops the byte that ended it.
void escape_filter_feed(EscapeFilter* filter, const unsigned char* data, size_t length);

}  // namespace quorl
