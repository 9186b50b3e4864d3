// Relays what an ssh started on a pseudo-terminal asks to the user, one prompt at a time.
#pragma once

namespace quorl {

/// Starts relaying `terminal_fd` (the master side of ssh's pseudo-terminal) for the ssh started
/// with `command_line`, once no other prompt is active. Called by the preparation thread.
/// Blocks while another prompt is active. The relay reads and writes its own duplicate of
/// `terminal_fd` until ssh closes the terminal or the display stops. Returns 0, or the error
/// number when the relay cannot start (12 when memory is short, ECANCELED once the display is
/// stopping).
[[nodiscard]] int prompt_start(const char* command_line, int terminal_fd);
/// Ends the prompt of `terminal_fd` if it is the active one, so the next ssh may prompt; its
/// window goes. Call it once the connection's preparation is over, whatever its outcome.
void prompt_end(int terminal_fd);

}  // namespace quorl
