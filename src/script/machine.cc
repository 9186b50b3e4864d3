/*
 * Parses machine paths into chains of hop records held in a machine's growable connection array.
 * Each hop is one heap block with its URL and host strings placed after the record, so one free
 * releases all three. machine_add_path opens a connection and machine_append_hop extends the
 * newest one's chain, so a connection must be added first.
 */
#include "script/machine.h"

#include <cstdlib>
#include <cstring>

namespace quorl {
namespace {

constexpr const char* INVALID_PATH = "Invalid machine path";
constexpr const char* NO_MEMORY = "Insufficient memory for machine";

// One allocation: the record, then the URL and the host, each NUL-terminated.
MachinePath* new_hop(HopKind kind, const char* scheme, CountedText rest, uint32_t host_length,
                     const char* url_suffix, uint16_t port) {
  const size_t scheme_length = std::strlen(scheme);
  const size_t suffix_length = std::strlen(url_suffix);
  const size_t url_length = scheme_length + rest.length + suffix_length;
  auto* hop = static_cast<MachinePath*>(
      std::malloc(sizeof(MachinePath) + url_length + 1 + host_length + 1));
  if (hop == nullptr) return nullptr;
  char* url = reinterpret_cast<char*>(hop + 1);
  std::memcpy(url, scheme, scheme_length);
  std::memcpy(url + scheme_length, rest.data, rest.length);
  std::memcpy(url + scheme_length + rest.length, url_suffix, suffix_length);
  url[url_length] = '\0';
  char* host = url + url_length + 1;
  std::memcpy(host, rest.data, host_length);
  host[host_length] = '\0';
  *hop = {url, host, nullptr, kind, port};
  return hop;
}

// The port after ":": 1 to 5 digits, optionally a final "/", value 1 to 65535.
bool parse_port(const char* text, uint32_t length, uint16_t* port) {
  // For "8080/" the slash is dropped and the four digits give 8080. "0", "70000" and "123456" are
  // rejected, and the limit of five digits keeps the value far from overflow.
  if (length > 0 && text[length - 1] == '/') --length;
  if (length == 0 || length > 5) return false;
  uint32_t value = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

void free_hops(MachinePath* hop) {
  while (hop != nullptr) {
    MachinePath* next = hop->next_hop;
    std::free(hop);
    hop = next;
  }
}

}  // namespace

Machine* new_machine() {
  // calloc leaves count at 0, and the connections point at the inline slots until machine_add_path
  // first grows them.
  auto* machine = static_cast<Machine*>(std::calloc(1, sizeof(Machine)));
  if (machine == nullptr) return nullptr;
  machine->connections = machine->inline_connections;
  machine->capacity = MACHINE_INLINE_CONNECTIONS;
  return machine;
}

void destroy_machine(Machine* machine) {
  if (machine == nullptr) return;
  for (uint32_t i = 0; i < machine->count; ++i) free_hops(machine->connections[i].settings.hops);
  if (machine->connections != machine->inline_connections) std::free(machine->connections);
  std::free(machine);
}

void destroy_machine_entry(StringMapSlot* slot) {
  std::free(const_cast<char*>(slot->key));
  destroy_machine(static_cast<Machine*>(slot->value));
}

bool machine_add_path(Machine* machine, const char* name, MachinePath* first_hop) {
  if (machine->count == machine->capacity) {
    // Only the parse-time settings move; whatever else a connection holds starts cleared.
    const uint32_t capacity = machine->capacity * 2;
    auto* grown = static_cast<MachineConnection*>(std::calloc(capacity, sizeof(MachineConnection)));
    if (grown == nullptr) return false;
    for (uint32_t i = 0; i < machine->count; ++i) {
      grown[i].settings = machine->connections[i].settings;
    }
    if (machine->connections != machine->inline_connections) std::free(machine->connections);
    machine->connections = grown;
    machine->capacity = capacity;
  }
  MachineConnection* connection = &machine->connections[machine->count];
  // Clears the slot before filling it; count, taken before the increment, is the new connection's
  // index.
  std::memset(static_cast<void*>(connection), 0, sizeof *connection);
  connection->settings = {name, first_hop, machine->count, 0};
  ++machine->count;
  return true;
}

void machine_append_hop(Machine* machine, MachinePath* hop) {
  MachinePath** link = &machine->connections[machine->count - 1].settings.hops;
  while (*link != nullptr) link = &(*link)->next_hop;
  *link = hop;
}

bool parse_machine_path(HopKind kind, const char* scheme, CountedText rest, MachinePath** out,
                        ErrorText* error) {
  *out = nullptr;
  uint32_t host_length = 0;
  // For rest "build:4000/" the scan stops at the colon with host length 5, and parse_port reads
  // "4000/". For "build/" there is no port, and the final slash is dropped, leaving 5.
  while (host_length < rest.length && rest.data[host_length] != ':') {
    // A "/" may only end the line.
    if (rest.data[host_length] == '/' && host_length + 1 != rest.length) {
      return error_text_set(error, INVALID_PATH);
    }
    ++host_length;
  }
  const bool has_port = host_length < rest.length;
  const uint32_t host_end = host_length;
  if (!has_port && host_length > 0 && rest.data[host_length - 1] == '/') --host_length;
  // A hop without a host cannot be reached.
  if (host_length == 0) {
    return error_text_set(error, INVALID_PATH);
  }
  uint16_t port = kind == HOP_AGENT ? 0 : DEFAULT_MACHINE_PORT;
  if (has_port) {
    uint16_t written = 0;
    // The port is checked before the kind, so an agent with a malformed port gets the invalid path
    // text rather than the agent message.
    if (!parse_port(rest.data + host_end + 1, rest.length - host_end - 1, &written)) {
      return error_text_set(error, INVALID_PATH);
    }
    if (kind == HOP_AGENT) {
      return error_text_set(error, "A port cannot be specified for an agent");
    }
    port = written;
  }
  *out = new_hop(kind, scheme, rest, host_length, "", port);
  if (*out == nullptr) {
    return error_text_set(error, NO_MEMORY);
  }
  return true;
}

bool parse_inline_machine(const char* name, Machine** out, ErrorText* error) {
  *out = nullptr;
  const CountedText text = {name, static_cast<uint32_t>(std::strlen(name))};
  uint32_t colons = 0;
  for (uint32_t i = 0; i < text.length; ++i) {
    // The colon is counted only when the byte is one, so a second colon or any slash rejects the
    // name.
    if (text.data[i] == '/' || (text.data[i] == ':' && ++colons > 1)) {
      return error_text_set(error, INVALID_PATH);
    }
  }
  if (text.length == 0) {
    return error_text_set(error, INVALID_PATH);
  }
  // The whole text, a colon and digits included, is the host; the port stays the default.
  MachinePath* hop = new_hop(HOP_SERVER, "qn://", text, text.length, "/", DEFAULT_MACHINE_PORT);
  Machine* machine = hop != nullptr ? new_machine() : nullptr;
  // free on nullptr does nothing, so either failure releases whatever was allocated.
  if (machine == nullptr || !machine_add_path(machine, name, hop)) {
    std::free(hop);
    std::free(machine);
    return error_text_set(error, NO_MEMORY);
  }
  *out = machine;
  return true;
}

}  // namespace quorl
