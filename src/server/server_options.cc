#include "server/server_options.h"

#include <arpa/inet.h>
#include <pwd.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace quorl {

namespace {

// Accepts only plain decimal digits, with no sign or spaces, inside [low, high], and writes *value
// only on success. The nine-digit cap keeps v at most 999999999, so the accumulation cannot
// overflow 32 bits. "2x" fails at 'x', and "" fails at once.
bool parse_count(const std::string& text, uint32_t low, uint32_t high, uint32_t* value) {
  if (text.empty() || text.size() > 9) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// "NAME=VALUE" with both parts non-empty.
bool split_pair(const std::string& text, std::string* name, std::string* value) {
  // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c". "=h:1" and "x=" are
  // refused, and the outputs are written only on success.
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
  *name = text.substr(0, equals);
  *value = text.substr(equals + 1);
  return true;
}

// Fills the first `bits` of a mask comparison: equal prefixes of `bits` bits.
bool prefix_equal(const uint8_t* a, const uint8_t* b, uint32_t bits) {
  uint32_t whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  uint32_t rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The address of `storage` as (family, bytes), IPv4-mapped IPv6 turned into IPv4.
bool address_bytes(const sockaddr_storage& storage, int* family, const uint8_t** bytes) {
  // *bytes points into `storage` itself, so it is valid only while `storage` lives. It covers 4
  // bytes for AF_INET and 16 for AF_INET6, and any other family returns false.
  if (storage.ss_family == AF_INET) {
    *family = AF_INET;
    *bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(storage).sin_addr);
    return true;
  }
  if (storage.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    *family = AF_INET;
    *bytes = v6.sin6_addr.s6_addr + 12;
  } else {
    *family = AF_INET6;
    *bytes = v6.sin6_addr.s6_addr;
  }
  return true;
}

}  // namespace

bool parse_user(const std::string& text, uint32_t* uid) {
  if (text.empty()) return false;
  // Text made only of digits is always taken as a number and never looked up as a name.
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // More than ten digits is refused before std::stoull, which keeps stoull from throwing
    // out_of_range. Ten digits still fit in 64 bits and are then range-checked.
    if (text.size() > 10) return false;
    uint64_t value = std::stoull(text);
    if (value >= UINT32_MAX) return false;  // (uid_t)-1 is no user
    *uid = uint32_t(value);
    return true;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A non-zero return, such as an entry that does not fit the 16384-byte buffer, and a missing
  // user both yield false.
  if (getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  *uid = uint32_t(found->pw_uid);
  return true;
}

bool parse_listen_address(const std::string& text, ListenAddress* address) {
  size_t colon;
  // A leading '[' selects the bracketed IPv6 form: the host lies between the brackets, and ']'
  // must be followed directly by ':'. "[::1]:0" gives host "::1" and port "0".
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    address->host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    // Otherwise the last colon splits, so "h:70000" gives host "h" and a port that parse_count
    // then refuses. The host is not checked and may be empty, as in ":80".
    colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    address->host = text.substr(0, colon);
  }
  // The port is kept as text; the parsed number is only checked and then discarded. Port 0 is
  // accepted.
  address->port = text.substr(colon + 1);
  uint32_t port = 0;
  return parse_count(address->port, 0, 65535, &port);
}

bool parse_network(const std::string& text, AllowedNetwork* network) {
  // Without a slash, npos makes `host` the whole text and the prefix stays at the full length of
  // 32 or 128 bits, so a plain address matches only itself.
  size_t slash = text.find('/');
  std::string host = text.substr(0, slash);
  // IPv4 is tried first. inet_pton writes 4 bytes for IPv4 and 16 for IPv6, both inside the
  // 16-byte array.
  if (inet_pton(AF_INET, host.c_str(), network->address) == 1) {
    network->family = AF_INET;
    network->prefix_bits = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), network->address) == 1) {
    network->family = AF_INET6;
    network->prefix_bits = 128;
  } else {
    return false;
  }
  if (slash == std::string::npos) return true;
  uint32_t bits = 0;
  if (!parse_count(text.substr(slash + 1), 0, network->prefix_bits, &bits)) return false;
  network->prefix_bits = bits;
  return true;
}

bool network_contains(const AllowedNetwork& network, const sockaddr_storage& address) {
  int family = 0;
  const uint8_t* bytes = nullptr;
  // Families must agree after mapping. An IPv4 network never contains a native IPv6 peer, and an
  // IPv6 network never contains an IPv4 or IPv4-mapped peer.
  if (!address_bytes(address, &family, &bytes) || family != network.family) return false;
  return prefix_equal(bytes, network.address, network.prefix_bits);
}

bool is_loopback(const sockaddr_storage& address) {
  int family = 0;
  const uint8_t* bytes = nullptr;
  if (!address_bytes(address, &family, &bytes)) return false;
  if (family == AF_INET) return bytes[0] == 127;
  // For IPv6, only ::1 itself is loopback.
  static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes, loopback6, 16) == 0;
}

namespace {

// The options that take a value: each stores a valid `value`, or returns false.
bool add_listen(const std::string& value, ServerOptions* options) {
  ListenAddress address;
  // The address is stored as given, with host and port kept as text; each --listen appends.
  if (!parse_listen_address(value, &address)) return false;
  options->listen.push_back(address);
  return true;
}

bool set_work_dir(const std::string& value, ServerOptions* options) {
  if (value.empty()) return false;
  options->work_dir = value;
  return true;
}

// These parse_count ranges must agree with the `expected` texts in OPTION_RULES, which quote them
// in error messages.
bool set_slots(const std::string& value, ServerOptions* options) {
  return parse_count(value, 1, 4096, &options->slots);
}

bool set_max_connections(const std::string& value, ServerOptions* options) {
  return parse_count(value, 1, 100000, &options->max_connections);
}

bool set_hold(const std::string& value, ServerOptions* options) {
  return parse_count(value, 0, 60000, &options->hold_ms);
}

bool set_idle_limit(const std::string& value, ServerOptions* options) {
  // 604800 seconds is seven days. Here and for --hold, 0 is accepted, unlike the two counts above.
  return parse_count(value, 0, 604800, &options->idle_limit_s);
}

bool add_agent(const std::string& value, ServerOptions* options) {
  std::string name, where;
  ListenAddress address;
  // The HOST:PORT part is only validated here: the map keeps it as text, and the tunnel code
  // parses it again when the agent is used. A repeated NAME replaces the earlier entry.
  if (!split_pair(value, &name, &where) || !parse_listen_address(where, &address)) return false;
  options->agents[name] = where;
  return true;
}

bool add_allow(const std::string& value, ServerOptions* options) {
  AllowedNetwork network;
  if (!parse_network(value, &network)) return false;
  options->allow.push_back(network);
  return true;
}

bool add_allow_user(const std::string& value, ServerOptions* options) {
  uint32_t uid = 0;
  if (!parse_user(value, &uid)) return false;
  options->allow_users.push_back(uid);
  return true;
}

bool add_pass_env(const std::string& value, ServerOptions* options) {
  // Takes names only: text containing '=' is refused, so "A=B" cannot pass an assignment. A
  // repeated name is appended again.
  if (value.empty() || value.find('=') != std::string::npos) return false;
  options->pass_env.push_back(value);
  return true;
}

bool add_devenv(const std::string& value, ServerOptions* options) {
  std::string name, file;
  if (!split_pair(value, &name, &file)) return false;
  // As with --agent, a repeated NAME overrides the earlier file.
  options->devenvs[name] = file;
  return true;
}

// One option of the command line: a flag, or an option with a value and what it expects.
struct OptionRule {
  std::string_view name;
  std::string_view short_name;  // empty when it has none
  // Each table entry sets exactly one of `flag` and `apply`. A non-null `flag` makes the option a
  // flag that refuses a value.
  bool ServerOptions::*flag;    // a flag: set when given
  bool (*apply)(const std::string& value, ServerOptions* options);
  // Null for flags. Every value rule supplies one, because the error text concatenates it.
  const char* expected;  // what a bad value should have been, for the error text
};

constexpr OptionRule OPTION_RULES[] = {
    {"--help", "-h", &ServerOptions::show_help, nullptr, nullptr},
    {"--version", "", &ServerOptions::show_version, nullptr, nullptr},
    {"--wide", "", &ServerOptions::wide, nullptr, nullptr},
    {"--agent-any", "", &ServerOptions::agent_any, nullptr, nullptr},
    {"--keep-work", "", &ServerOptions::keep_work, nullptr, nullptr},
    {"--verbose", "-v", &ServerOptions::verbose, nullptr, nullptr},
    {"--listen", "", nullptr, add_listen, "address (expected ADDR:PORT)"},
    {"--work-dir", "", nullptr, set_work_dir, "directory"},
    {"--slots", "", nullptr, set_slots, "count (expected 1 to 4096)"},
    {"--max-connections", "", nullptr, set_max_connections, "count (expected 1 to 100000)"},
    {"--hold", "", nullptr, set_hold, "time (expected 0 to 60000 ms)"},
    {"--idle-limit", "", nullptr, set_idle_limit, "time (expected 0 to 604800 s)"},
    {"--agent", "", nullptr, add_agent, "agent (expected NAME=HOST:PORT)"},
    {"--allow", "", nullptr, add_allow, "network (expected ADDRESS[/BITS])"},
    {"--allow-user", "", nullptr, add_allow_user, "user (expected a user name or number)"},
    {"--pass-env", "", nullptr, add_pass_env, "variable name"},
    {"--devenv", "", nullptr, add_devenv, "development environment (expected NAME=FILE)"},
};

const OptionRule* find_option(const std::string& argument) {
  for (const OptionRule& rule : OPTION_RULES) {
    // The empty check keeps an empty argument from matching every rule that has no short name.
    if (argument == rule.name || (!rule.short_name.empty() && argument == rule.short_name)) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace

bool parse_server_options(int argc, const char* const* argv, ServerOptions* options,
                          std::string* error) {
  // Reads argv from index 0, so the caller passes only the arguments after the program name.
  // Options not given keep whatever `options` already holds; a scalar option given twice keeps the
  // last value, and list options append.
  for (int i = 0; i < argc; ++i) {
    std::string argument = argv[i];
    std::string value;
    bool has_value = false;
    size_t equals = argument.find('=');
    // Only long options take the "--name=value" form, so "-h=1" is looked up whole and reported as
    // unknown. The split is at the first '=', so "--agent=a=h:1" gives the value "a=h:1".
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      has_value = true;
    }
    const OptionRule* rule = find_option(argument);
    if (rule == nullptr) {
      *error = "unknown argument " + argument;
      return false;
    }
    if (rule->flag != nullptr) {
      if (has_value) {
        *error = "option " + argument + " takes no value";
        return false;
      }
      // Sets the member of *options that the rule's pointer-to-member names.
      options->*rule->flag = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        *error = "option " + argument + " needs a value";
        return false;
      }
      // The next argument is consumed as the value whatever it looks like, so "--work-dir
      // --verbose" sets the directory "--verbose".
      value = argv[++i];
    }
    if (!rule->apply(value, options)) {
      *error = "invalid " + std::string(rule->expected) + " for " + argument + ": " + value;
      return false;
    }
  }
  // The default is added only after all arguments, so any --listen replaces it rather than joining
  // it.
  if (options->listen.empty())
    options->listen.push_back({"127.0.0.1", std::to_string(DEFAULT_PORT)});
  return true;
}

// The defaults quoted here are kept separately in server_options.h and in the rules above, so they
// must change together.
const char* server_usage() {
  return "Usage: quorld [options]\n"
         "Runs the build server and agent that quorl clients send their jobs to.\n"
         "\n"
         "Options:\n"
         "  --listen ADDR:PORT      listen here (repeatable; default 127.0.0.1:5017; [V6]:PORT "
         "for\n"
         "                          IPv6; port 0 picks a free port). Each bound address is "
         "printed\n"
         "                          on standard output as \"quorld listening on ADDR:PORT\".\n"
         "  --work-dir DIR          make the jobs' work areas in DIR (default: a private "
         "directory\n"
         "                          under $TMPDIR or /tmp, removed at exit)\n"
         "  --slots N               run at most N processes at once; more wait (default: the\n"
         "                          number of processors)\n"
         "  --agent NAME=HOST:PORT  reach the agent of a qni://NAME hop at HOST:PORT; tunnels go\n"
         "                          only to agents named so (repeatable)\n"
         "  --agent-any             also tunnel to any other qni://HOST, on port 5017 (for\n"
         "                          trusted networks only)\n"
         "  --allow ADDR[/BITS]     also serve peers from this network (repeatable); others are\n"
         "                          rejected\n"
         "  --allow-user NAME|UID   also serve this user's connections from this machine\n"
         "                          (repeatable); by default only quorld's own user's\n"
         "  --pass-env NAME         give jobs this variable of quorld's environment (repeatable);\n"
         "                          jobs otherwise get PATH, HOME, USER, LANG and a TMPDIR of\n"
         "                          their own\n"
         "  --devenv NAME=FILE      a development environment: FILE holds VAR=value lines that\n"
         "                          are set in the environment of a job that selects NAME\n"
         "  --wide                  answer as a machine whose texts are UTF-16LE, with the path\n"
         "                          separators \"\\\" and \"/\"\n"
         "  --max-connections N     serve at most N connections at once; further greetings are\n"
         "                          answered \"recalculate\" (default 256)\n"
         "  --hold MS               hold an idle poll up to MS milliseconds while a process of\n"
         "                          its connection runs, answering at once when one ends\n"
         "                          (default 100; 0 answers every poll at once)\n"
         "  --idle-limit S          drop a client that has sent nothing for S seconds while\n"
         "                          none of its processes runs (default 3600; 0: never)\n"
         "  --keep-work             keep the work areas of ended jobs (for inspection)\n"
         "  --verbose               one line per connection and per job on standard error\n"
         "  --version               print the version and exit\n"
         "  --help                  print this text and exit\n"
         "\n"
         "quorld serves loopback only unless --listen and --allow say otherwise, and there only\n"
         "the connections of its own user and of --allow-user. Reach a remote quorld through\n"
         "ssh (qns:// paths) or on a trusted network. SIGTERM, SIGINT, SIGHUP and the other\n"
         "signals that would end it stop it: running processes are ended and work areas removed.\n";
}

}  // namespace quorl
