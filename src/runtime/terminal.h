// The terminal type of the run: set once at start-up, read by the display and remote commands.
#pragma once

namespace quorl {

/// Takes TERM as the terminal type when standard input, output and error are all terminals.
/// Called once before any thread starts.
void terminal_check();
/// TERM when the run has a terminal, else null.
const char* terminal_type();

}  // namespace quorl
