/*
 * Formats one line into a stack buffer and writes it to standard error, retrying writes cut short
 * by a signal and stopping on any other failure.
 */
#include "panic/report_line.h"

#include <unistd.h>

#include <cerrno>

namespace quorl {

void write_error_line(const char* format, std::initializer_list<FormatArg> args) {
  char line[512];
  uint32_t needed = format_message(line, sizeof line, format, args);
  // The terminating 0 is not written: a result of 600 writes the first 511 bytes, and a result of
  // 20 writes 19.
  size_t length = needed > sizeof line ? sizeof line - 1 : needed - 1;
  const char* p = line;
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, p, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    p += written;
    length -= size_t(written);
  }
}

}  // namespace quorl
