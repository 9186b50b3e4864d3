/*
 * Prints an ssh's output stream through an escape filter whose callbacks drop control sequences
 * and put each line behind its destination name. The line_started flag carries over between
 * chunks, so a line split across reads gets one prefix.
 */
#include "display/ssh_output.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "text/format.h"

namespace quorl {
namespace {

void start_line(SshOutputPrinter* printer) {
  // The prefix is written with a line's first output, so no empty prefix trails the last line.
  if (printer->line_started) return;
  std::printf("%s: ", printer->name);
  printer->line_started = true;
}

void ignore_sequence(void*) {}

void line_end(void* context) {
  auto* printer = static_cast<SshOutputPrinter*>(context);
  start_line(printer);
  std::putchar('\n');
  std::fflush(stdout);
  printer->line_started = false;
}

void character(void* context, unsigned char byte) {
  auto* printer = static_cast<SshOutputPrinter*>(context);
  start_line(printer);
  std::putchar(byte);
  if (byte == ':') std::fflush(stdout);
}

const EscapeFilterCallbacks CALLBACKS = {ignore_sequence, line_end, character};

}  // namespace

void ssh_output_init(SshOutputPrinter* printer, const char* name) {
  printer->name = name;
  printer->line_started = false;
  escape_filter_init(&printer->filter, CALLBACKS, printer);
}

void ssh_output_print(SshOutputPrinter* printer, const unsigned char* data, size_t length) {
  escape_filter_feed(&printer->filter, data, length);
}

void ssh_output_report_failure(const char* command_line, int error) {
  // The 128-byte buffer cuts the report to 127 bytes.
  char text[128];
  const int32_t number = error;
  format_message(text, sizeof text, "Cannot communicate with {0}, error {1}",
                 {text_arg(command_line), int32_arg(number)});
  // Buffered output is flushed first so it reaches the terminal before this unbuffered write. The
  // loop resumes after a partial write and stops on failure.
  std::fflush(stdout);
  size_t length = std::strlen(text);
  const char* data = text;
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, data, length);
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

}  // namespace quorl
