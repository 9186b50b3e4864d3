// Machines and machine paths: how a named build machine is reached, hop by hop.
#pragma once

#include <cstdint>

#include "runtime/string_map.h"
#include "text/error_text.h"
#include "text/format.h"

namespace quorl {

/// What a hop is, by the scheme of its URL.
enum HopKind : uint32_t {
  HOP_SERVER = 0,         ///< "qn://": a build server over plain TCP
  HOP_SECURE_SERVER = 1,  ///< "qns://": a build server reached through an ssh forwarding
  HOP_AGENT = 2,          ///< "qni://": an agent, reached only through the hop before it
};

/// The port of a server hop that names none.
constexpr uint16_t DEFAULT_MACHINE_PORT = 5017;

/// One hop of a machine path. One allocation holds the record and both texts.
struct MachinePath {
  const char* url;    // the scheme and the rest of the line as written
  const char* host;   // the bytes before ":" or before a final "/"
  MachinePath* next_hop;
  uint32_t kind;      // HopKind
  uint16_t port;      // DEFAULT_MACHINE_PORT when none is written; 0 for an agent
};

struct Connection;  // the client's run-time record of one path

/// What the script says about one path of a machine; the parse fills only these fields.
struct ConnectionSettings {
  const char* name;    // the machine's name, owned by its `machines` key
  MachinePath* hops;   // the first hop; the chain follows next_hop in script order
  uint32_t path_id;    // position of the path in its machine, from 0
  uint32_t flags;      // 0 after the parse
};

/// One path of a machine: what the script says, and the client's connection for it (null
/// until the client first places a job on the path; the client destroys it).
struct MachineConnection {
  ConnectionSettings settings;
  Connection* connection;
};

constexpr uint32_t MACHINE_INLINE_CONNECTIONS = 5;

/// A build machine: one connection per path. The first five live inside the record; a sixth
/// moves them to an array of twice the size.
struct Machine {
  MachineConnection* connections;
  uint32_t count;
  uint32_t capacity;
  MachineConnection inline_connections[MACHINE_INLINE_CONNECTIONS];
};

/// A new machine without paths, or null when memory is short.
Machine* new_machine();

/// Frees the machine, its connection array and every hop.
void destroy_machine(Machine* machine);

/// The destructor of a `machines` entry: frees the key and destroys the machine.
void destroy_machine_entry(StringMapSlot* slot);

/// Appends a path named `name` whose first hop is `first_hop` (the machine takes it). False
/// when the array cannot grow; the hop then stays the caller's.
[[nodiscard]] bool machine_add_path(Machine* machine, const char* name, MachinePath* first_hop);

/// Appends `hop` at the end of the chain of the machine's last path.
void machine_append_hop(Machine* machine, MachinePath* hop);

/// Parses the text after a scheme (`scheme` as written, e.g. "qn://") into a new hop of
/// `kind`. False with a fixed text in `error`: "Invalid machine path", "A port cannot be
/// specified for an agent" or "Insufficient memory for machine".
[[nodiscard]] bool parse_machine_path(HopKind kind, const char* scheme, CountedText rest,
                                      MachinePath** out, ErrorText* error);

/// A machine for a name that no machine block defines: one path with one server hop whose host
/// is the whole text, port 5017. `name` (NUL-terminated) must outlive the machine; it becomes
/// the connection's name, so pass the text that becomes the `machines` key. False with a fixed
/// text in `error` ("Invalid machine path" when the text holds "/" or more than one ":").
[[nodiscard]] bool parse_inline_machine(const char* name, Machine** out, ErrorText* error);

}  // namespace quorl
