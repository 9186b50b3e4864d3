// ssh tunnels: the environment and command line of ssh, the server list, the tunnel's private
// socket, the relay of ssh's output when there is no terminal, and the teardown.
#pragma once

#include <cstdint>

#include "text/error_text.h"

namespace quorl {

struct Connection;
struct ClientState;

/// Prepares the environment of ssh children (TERM forced to vt100) and the server list:
/// `server_user_list` when given, else QN_SSH_SERVER_LIST. False with the text in `*error`.
[[nodiscard]] bool ssh_environment_prepare(char** environment, const char* server_user_list,
                                           ErrorText* error);
/// Frees the server list, the environment and the ssh path.
void ssh_environment_release();
/// The environment vector of ssh children (null-terminated).
char** ssh_environment();

/// Builds the ssh command line of a tunnel to port `port` of `host` and the tunnel's socket
/// address (a private directory holds the socket) into `connection`. False with an error
/// number in `*error`: 2 no ssh, 7 socket path too long, 22 destination unusable (it would be
/// read as an option or split), 12 memory, or the errno of the directory's creation.
[[nodiscard]] bool build_ssh_command(Connection* connection, const char* host, uint16_t port,
                                     int* error);

/// The destination of `host` by the server list ("user@host" when an entry names it), or
/// `host` itself. The result points into the list or is `host`; `*length` is its length.
const char* ssh_destination(const char* host, uint32_t* length);

/// Registers the stream that prints ssh's output (no terminal). False when it cannot.
[[nodiscard]] bool ssh_output_stream_start(Connection* connection);

/// Prints what is left of ssh's output and closes its stream (when it is registered).
void ssh_output_close(Connection* connection);

/// Ends the connection's ssh: reports how it ended, kills it when still running, removes the
/// tunnel's socket and directory, frees the command line.
void ssh_teardown(Connection* connection);

/// Kills the ssh of every tunnel of `client` (a `ClientState`) and removes the tunnels'
/// sockets and directories, for a panic that replaces the process: ssh runs in a session of
/// its own and would forward forever. Async-signal-safe; reads the client's machines only.
void ssh_end_tunnels_for_panic(void* client);

}  // namespace quorl
