#include "display/escape_filter.h"

#include <array>
#include <cstring>

namespace quorl {
namespace {

// The sequences after ESC. '%' stands for a decimal number of one or more digits; every other
// byte stands for itself.
constexpr const char* SEQUENCES[] = {
    // ESC [ ...
    "[m", "[%m", "[%;%r", "[%;%H", "[%;%f", "[%;%y", "[%A", "[%B", "[%C", "[%D", "[%g", "[%K",
    "[%J", "[%c", "[%q", "[%h", "[%l", "[H", "[;H", "[f", "[;f", "[g", "[K", "[J", "[c",
    "[?1;%c", "[?1h", "[?1l", "[?2l", "[?3h", "[?3l", "[?4h", "[?4l", "[?5h", "[?5l", "[?6h",
    "[?6l", "[?7h", "[?7l", "[?8h", "[?8l", "[?9h", "[?9l",
    // ESC and one byte
    "=", ">", "N", "D", "M", "E", "7", "8", "H", "c", "<", "F", "G", "A", "B", "C", "I", "K",
    "J", "Z",
    // character sets, line sizes, reports
    "(A", "(B", "(0", "(1", "(2", ")A", ")B", ")0", ")1", ")2", "#3", "#4", "#5", "#6", "#8",
    "5n", "0n", "3n", "6n", "/Z", "%;%R",
    // VT52 keypad and function keys
    "OP", "OQ", "OR", "OS", "OA", "OB", "OC", "OD", "Op", "Oq", "Or", "Os", "Ot", "Ou", "Ov",
    "Ow", "Ox", "Oy", "Om", "Ol", "On", "OM",
};
constexpr size_t SEQUENCE_COUNT = sizeof SEQUENCES / sizeof SEQUENCES[0];
static_assert(SEQUENCE_COUNT <= sizeof(EscapeFilter::matched), "room for every sequence");

constexpr unsigned char ESC = 0x1B;

bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

void start_sequence(EscapeFilter* filter) {
  filter->in_sequence = true;
  std::memset(filter->matched, 0, sizeof filter->matched);
  std::memset(filter->in_number, 0, sizeof filter->in_number);
}

// Advances every live sequence by one byte. Returns 1 when one is complete, 0 while some are
// still possible, -1 when none is.
int advance(EscapeFilter* filter, unsigned char byte) {
  bool alive = false;
  for (size_t i = 0; i < SEQUENCE_COUNT; ++i) {
    int8_t& matched = filter->matched[i];
    if (matched < 0) continue;
    const char* sequence = SEQUENCES[i];
    char element = sequence[matched];
    if (filter->in_number[i]) {
      if (is_digit(byte)) {
        alive = true;
        continue;
      }
      // The number is over; the byte must match what follows it.
      filter->in_number[i] = false;
      element = sequence[++matched];
    }
    if (element == '%' && is_digit(byte)) {
      filter->in_number[i] = true;
    } else if (element != '%' && static_cast<unsigned char>(element) == byte) {
      ++matched;
      if (sequence[matched] == '\0') return 1;
    } else {
      matched = -1;
      continue;
    }
    alive = true;
  }
  return alive ? 0 : -1;
}

}  // namespace

void escape_filter_init(EscapeFilter* filter, const EscapeFilterCallbacks& callbacks,
                        void* context) {
  filter->callbacks = callbacks;
  filter->context = context;
  filter->in_sequence = false;
}

void escape_filter_feed(EscapeFilter* filter, const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char byte = data[i];
    if (!filter->in_sequence) {
      if (byte == 0x0A) {
        filter->callbacks.line_end(filter->context);
      } else if (byte == ESC) {
        start_sequence(filter);
      } else {
        filter->callbacks.character(filter->context, byte);
      }
      continue;
    }
    switch (advance(filter, byte)) {
      case 1:
        filter->in_sequence = false;
        filter->callbacks.control_sequence(filter->context);
        break;
      case -1:
        filter->in_sequence = false;
        filter->callbacks.character(filter->context, ESC);
        break;
      default:
        break;
    }
  }
}

}  // namespace quorl
