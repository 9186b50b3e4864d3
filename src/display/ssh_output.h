// What an ssh started without a terminal writes, printed line by line behind its destination.
#pragma once

#include <cstddef>

#include "display/escape_filter.h"

namespace quorl {

/// The printing state of one ssh's output stream.
struct SshOutputPrinter {
  const char* name;  // not owned; must outlive the printer
  bool line_started;
  EscapeFilter filter;
};

/// Sets up `printer` for the ssh whose destination is `name`.
void ssh_output_init(SshOutputPrinter* printer, const char* name);
/// Prints one chunk of ssh's output on standard output without its control sequences, every
/// line behind "name: ". Standard output is flushed at each line end and after a ":", so a
/// question is visible at once.
void ssh_output_print(SshOutputPrinter* printer, const unsigned char* data, size_t length);
/// Reports that the ssh output stream of `command_line` failed with `error`: the text, cut to
/// 127 bytes, is written straight to standard output without a newline.
void ssh_output_report_failure(const char* command_line, int error);

}  // namespace quorl
