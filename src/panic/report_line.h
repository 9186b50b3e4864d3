// Lines of the panic report on standard error.
#pragma once

#include <initializer_list>

#include "text/format.h"

namespace quorl {

/// Formats `format` (placeholders "{0}", ...) into a 512-byte buffer, silently cut when longer,
/// and writes it to standard error with one write. Allocates nothing and uses no stdio, so it
/// is safe in a signal handler.
void write_error_line(const char* format, std::initializer_list<FormatArg> args = {});

}  // namespace quorl
