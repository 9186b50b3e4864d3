// The thread that owns the keyboard and, in screen mode, draws the status screen.
#pragma once

namespace quorl {

/// Hands the outcome of opening the terminal back to display_start.
struct DisplayHandshake;

/// Starts the display thread; it opens the terminal, sets the display mode and then reports
/// through the handshake. Returns 0 or the error number of the thread start.
[[nodiscard]] int display_thread_start();

}  // namespace quorl
