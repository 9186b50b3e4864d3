// Relays what an ssh started on a pseudo-terminal asks to the user, one prompt at a time.
#pragma once

namespace quorl {

/// Starts relaying `terminal_fd` (the master side of ssh's pseudo-terminal) for the ssh started
/// with `command_line`, once no other prompt is active. Called by the preparation thread.
/// Returns 0, or the error number when the relay cannot start (12 when memory is short).
[[nodiscard]] int prompt_start(const char* command_line, int terminal_fd);
/// Ends the prompt of `terminal_fd` if it is the active one, so the next ssh may prompt.
void prompt_end(int terminal_fd);

}  // namespace quorl
