#include "runtime/terminal.h"

#include <unistd.h>

#include <cstdlib>

namespace quorl {
namespace {
const char* type = nullptr;
}

void terminal_check() {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) {
    type = std::getenv("TERM");
  }
}

const char* terminal_type() { return type; }

}  // namespace quorl
