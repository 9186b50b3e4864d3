// The terminal type of the run: set once at start-up, read by the display and remote commands.
// Also the two signal-safe doors into the display: a redraw request (window resized) and the
// restore of the terminal when the process dies.
#pragma once

namespace quorl {

/// Takes TERM as the terminal type when standard input, output and error are all terminals.
/// Called once before any thread starts.
void terminal_check();
/// TERM when the run has a terminal, else null.
const char* terminal_type();

/// Asks the display to redraw the screen at once (the window was resized). Async-signal-safe:
/// one atomic store and one write to the display's wake descriptor.
void terminal_request_redraw();
/// True when a redraw was requested since the last call; clears the request.
bool terminal_take_redraw();
/// Sets the descriptor that terminal_request_redraw writes one byte to, or -1 for none.
void terminal_set_redraw_wake(int fd);

/// Installs the function that gives the terminal back after a crash, or null for none. The
/// function must be async-signal-safe.
void terminal_set_crash_restore(void (*restore)());
/// Gives the terminal back as it was before the display took it (settings, screen, cursor).
/// Async-signal-safe; the crash path calls it before the process is replaced or ends.
void terminal_crash_restore();

}  // namespace quorl
