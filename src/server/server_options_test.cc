/*
 * Tests the command-line parser and the network checks through the functions of server_options.h.
 * It covers one run that sets every option, the defaults of an empty command line, the exact error
 * text for each kind of bad argument, and prefix matching for IPv4, IPv6 and IPv4-mapped peers.
 */
#include "server/server_options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quorl {
namespace {

// An empty list passes argc 0, so the parser sees no arguments at all.
bool parse(std::vector<const char*> args, ServerOptions* options, std::string* error) {
  return parse_server_options(int(args.size()), args.data(), options, error);
}

TEST(ServerOptions, ParsesEveryOption) {
  ServerOptions options;
  std::string error;
  // Mixes the "--opt value" and "--opt=value" forms. "--allow-user root" relies on the host's user
  // database giving root the uid 0.
  ASSERT_TRUE(
      parse({"--listen", "0.0.0.0:6000", "--listen=[::1]:0", "--work-dir", "/w", "--slots=3",
             "--agent", "a7=10.0.0.7:5018", "--allow", "10.0.0.0/8", "--devenv", "gcc=/etc/gcc.env",
             "--wide", "--max-connections", "9", "--hold", "0", "--idle-limit", "0", "--keep-work",
             "--verbose", "--allow-user", "root", "--allow-user=4000", "--agent-any",
             "--pass-env", "CC"},
            &options, &error))
      << error;
  ASSERT_EQ(options.listen.size(), 2u);
  EXPECT_EQ(options.listen[0].host, "0.0.0.0");
  EXPECT_EQ(options.listen[0].port, "6000");
  EXPECT_EQ(options.listen[1].host, "::1");
  EXPECT_EQ(options.listen[1].port, "0");
  EXPECT_EQ(options.work_dir, "/w");
  EXPECT_EQ(options.slots, 3u);
  EXPECT_EQ(options.agents.at("a7"), "10.0.0.7:5018");
  EXPECT_EQ(options.devenvs.at("gcc"), "/etc/gcc.env");
  EXPECT_TRUE(options.wide && options.keep_work && options.verbose);
  EXPECT_EQ(options.max_connections, 9u);
  EXPECT_EQ(options.hold_ms, 0u);
  EXPECT_EQ(options.idle_limit_s, 0u);
  ASSERT_EQ(options.allow.size(), 1u);
  EXPECT_EQ(options.allow[0].prefix_bits, 8u);
  EXPECT_EQ(options.allow_users, (std::vector<uint32_t>{0, 4000}));
  EXPECT_TRUE(options.agent_any);
  EXPECT_EQ(options.pass_env, std::vector<std::string>{"CC"});
}

TEST(ServerOptions, DefaultsToLoopbackOnTheDefaultPort) {
  ServerOptions options;
  std::string error;
  // With no arguments, the only change the parser makes is adding the default listener.
  ASSERT_TRUE(parse({}, &options, &error));
  ASSERT_EQ(options.listen.size(), 1u);
  EXPECT_EQ(options.listen[0].host, "127.0.0.1");
  EXPECT_EQ(options.listen[0].port, "5017");
  EXPECT_EQ(options.max_connections, DEFAULT_MAX_CONNECTIONS);
  EXPECT_EQ(options.hold_ms, DEFAULT_HOLD_MS);
  EXPECT_EQ(options.idle_limit_s, DEFAULT_IDLE_LIMIT_S);
  EXPECT_TRUE(options.allow_users.empty());
  EXPECT_FALSE(options.agent_any);
}

TEST(ServerOptions, RefusesBadArguments) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Each case fails at its first argument, and the expected strings are the full error texts, so a
  // change to an `expected` text in OPTION_RULES must be mirrored here. "4294967295" is refused as
  // the no-user value, and "--serve=1" shows the value stripped before reporting.
  const Case cases[] = {
      {{"--slots"}, "option --slots needs a value"},
      {{"--slots", "0"}, "invalid count (expected 1 to 4096) for --slots: 0"},
      {{"--slots", "2x"}, "invalid count (expected 1 to 4096) for --slots: 2x"},
      {{"--listen", "host"}, "invalid address (expected ADDR:PORT) for --listen: host"},
      {{"--listen", "h:70000"}, "invalid address (expected ADDR:PORT) for --listen: h:70000"},
      {{"--agent", "=h:1"}, "invalid agent (expected NAME=HOST:PORT) for --agent: =h:1"},
      {{"--allow", "300.1.1.1"},
       "invalid network (expected ADDRESS[/BITS]) for --allow: 300.1.1.1"},
      {{"--allow", "::/129"}, "invalid network (expected ADDRESS[/BITS]) for --allow: ::/129"},
      {{"--devenv", "x"}, "invalid development environment (expected NAME=FILE) for --devenv: x"},
      {{"--idle-limit", "604801"}, "invalid time (expected 0 to 604800 s) for --idle-limit: 604801"},
      {{"--wide=1"}, "option --wide takes no value"},
      {{"--allow-user", "no-such-user-here"},
       "invalid user (expected a user name or number) for --allow-user: no-such-user-here"},
      {{"--allow-user", "4294967295"},
       "invalid user (expected a user name or number) for --allow-user: 4294967295"},
      {{"--pass-env", "A=B"}, "invalid variable name for --pass-env: A=B"},
      {{"--agent-any=yes"}, "option --agent-any takes no value"},
      {{"serve"}, "unknown argument serve"},
      {{"--serve=1"}, "unknown argument --serve"},
      {{"--work-dir="}, "invalid directory for --work-dir: "},
      {{"--hold", "60001"}, "invalid time (expected 0 to 60000 ms) for --hold: 60001"},
      {{"--max-connections=0"}, "invalid count (expected 1 to 100000) for --max-connections: 0"},
  };
  for (const Case& c : cases) {
    // A fresh ServerOptions per case keeps one case's partial results out of the next.
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(parse(c.args, &options, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

// Builds a peer address for network_contains. IPv4 text becomes AF_INET; anything else must parse
// as IPv6 or the test fails. The port stays zero and plays no part.
sockaddr_storage address(const char* text) {
  sockaddr_storage storage{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    storage.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1)
        << text;
    storage.ss_family = AF_INET6;
  }
  return storage;
}

TEST(ServerOptions, NetworksAndLoopback) {
  struct Case {
    const char* network;
    const char* peer;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.0/8", "fd00::1", false},
  };
  for (const Case& c : cases) {
    AllowedNetwork network;
    ASSERT_TRUE(parse_network(c.network, &network)) << c.network;
    EXPECT_EQ(network_contains(network, address(c.peer)), c.inside) << c.network << " " << c.peer;
  }
  EXPECT_TRUE(is_loopback(address("127.0.0.1")));
  EXPECT_TRUE(is_loopback(address("127.9.9.9")));
  EXPECT_TRUE(is_loopback(address("::1")));
  EXPECT_TRUE(is_loopback(address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(address("192.0.2.1")));
  EXPECT_FALSE(is_loopback(address("::2")));
}

}  // namespace
}  // namespace quorl
