// quorld's command line: what it listens on, where work areas go, how many processes run at
// once, and whom it serves.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorl {

/// The port a build server listens on unless told otherwise.
constexpr uint16_t DEFAULT_PORT = 5017;
/// Connections served at once unless --max-connections says otherwise.
constexpr uint32_t DEFAULT_MAX_CONNECTIONS = 256;
/// How long an idle poll is held while a process of its connection runs, unless --hold says
/// otherwise (milliseconds).
constexpr uint32_t DEFAULT_HOLD_MS = 100;
/// How long a client connection may send nothing while none of its processes runs before
/// quorld takes the client as gone, unless --idle-limit says otherwise (seconds).
constexpr uint32_t DEFAULT_IDLE_LIMIT_S = 3600;

/// One network allowed to use the server: an address and the length of its prefix in bits.
struct AllowedNetwork {
  int family = AF_INET;
  uint8_t address[16] = {};
  uint32_t prefix_bits = 0;
};

/// A listening address as given ("HOST:PORT", "[V6]:PORT").
struct ListenAddress {
  std::string host;
  std::string port;
};

/// Everything the command line decides.
struct ServerOptions {
  std::vector<ListenAddress> listen;
  std::string work_dir;  // empty: a private directory under the temporary directory
  uint32_t slots = 0;    // 0: the number of processors
  std::map<std::string, std::string> agents;  // NAME -> HOST:PORT
  std::vector<AllowedNetwork> allow;
  std::vector<uint32_t> allow_users;           // served besides the user quorld runs as
  bool agent_any = false;                      // qni:// tunnels also to hosts --agent does not name
  std::vector<std::string> pass_env;           // variables of quorld's environment that jobs get
  std::map<std::string, std::string> devenvs;  // NAME -> FILE
  bool wide = false;
  uint32_t max_connections = DEFAULT_MAX_CONNECTIONS;
  uint32_t hold_ms = DEFAULT_HOLD_MS;
  uint32_t idle_limit_s = DEFAULT_IDLE_LIMIT_S;  // 0: no limit
  bool keep_work = false;
  bool verbose = false;
  bool show_help = false;
  bool show_version = false;
};

/// Parses the arguments after the program name. False with `*error` set to a one-line reason.
[[nodiscard]] bool parse_server_options(int argc, const char* const* argv, ServerOptions* options,
                                        std::string* error);

/// The number of the user named `text` (a name or a decimal number). False when there is no
/// such user.
[[nodiscard]] bool parse_user(const std::string& text, uint32_t* uid);

/// Splits "HOST:PORT" or "[V6]:PORT". False when the text has no port or a bad one.
[[nodiscard]] bool parse_listen_address(const std::string& text, ListenAddress* address);

/// Parses "ADDRESS" or "ADDRESS/BITS" for IPv4 or IPv6. False when it is neither.
[[nodiscard]] bool parse_network(const std::string& text, AllowedNetwork* network);

/// True when `address` (IPv4, IPv6 or IPv4-mapped IPv6) lies inside `network`.
bool network_contains(const AllowedNetwork& network, const sockaddr_storage& address);

/// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const sockaddr_storage& address);

/// The text of `quorld --help`.
const char* server_usage();

}  // namespace quorl
