/*
 * Builds and supervises the ssh tunnel behind a connection. ssh_environment_prepare fills the
 * process-wide settings with a copy of the environment, with TERM set to vt100, and with the
 * server list. build_ssh_command then finds ssh on PATH, picks the destination through that list,
 * makes a private directory for the forwarding socket and stores the command line and socket
 * address in the connection. When there is no terminal, ssh's pipe is read through a registered
 * stream and printed behind the destination's name. ssh_teardown reaps or kills ssh and removes
 * the socket and its directory; ssh_end_tunnels_for_panic does the kill and removal without
 * freeing anything.
 */
#include "client/ssh.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_driver.h"
#include "client/client_state.h"
#include "client/connection.h"
#include "display/ssh_output.h"
#include "runtime/descriptor.h"
#include "script/machine.h"
#include "text/message.h"

namespace quorl {
namespace {

// Process-wide state: ssh_environment_prepare fills the environment and list, build_ssh_command
// fills the path, and ssh_environment_release frees all three.
struct SshSettings {
  std::vector<char*> environment;  // owned entries, then null
  // Heap copy of the server list, or null when none was given; ssh_destination returns pointers
  // into it, so preparing again or releasing makes those pointers stale.
  char* server_list = nullptr;
  // Found by find_ssh on the first build and reused by later builds until ssh_environment_release
  // clears it.
  char* ssh_path = nullptr;
};

SshSettings g_settings;

// The trailing null entry goes through free as well, which does nothing; the empty vector makes
// ssh_environment fall back to its empty array.
void free_environment() {
  for (char* entry : g_settings.environment) std::free(entry);
  g_settings.environment.clear();
}

// The first directory of PATH that holds an ssh this user may run.
char* find_ssh() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return nullptr;
  for (const char* start = path;;) {
    const char* end = std::strchr(start, ':');
    // One PATH element: up to the next ':' or, for the last one, to the end. For "/a:/b" the
    // candidates are "/a/ssh" then "/b/ssh".
    const size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
    std::string candidate(start, length);
    candidate += "/ssh";
    // AT_EACCESS tests with the effective user and group, the ones exec will use. The caller owns
    // the returned copy.
    if (faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      return strdup(candidate.c_str());
    }
    if (end == nullptr) return nullptr;
    start = end + 1;
  }
}

const char* temporary_directory() {
  // The first variable that is set wins, even when it is set to an empty value.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) return value;
  }
  return "/tmp";
}

// A destination ssh would take as an option, or that the split at spaces would cut, is refused.
bool usable_word(const char* text, size_t length) {
  // Refuses an empty word, a leading dash and any byte up to and including space, or DEL. Bytes of
  // 0x80 and above pass.
  if (length == 0 || text[0] == '-') return false;
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The name that ssh's output lines are printed behind: the destination, the last word of the
// command line.
const char* ssh_output_name(const Connection* connection) {
  const char* line = connection->ssh_command_line;
  // Before build_ssh_command, or after teardown has freed the line, the name falls back to the
  // host of the hops, else the word "ssh".
  if (line == nullptr) return connection->hops != nullptr ? connection->hops->host : "ssh";
  const char* space = std::strrchr(line, ' ');
  return space != nullptr ? space + 1 : line;
}

Flow on_ssh_output(Stream* stream);

// Re-arms the stream for one more partial read into the connection's buffer. When that fails, the
// stream is closed and the flag cleared so that ssh_output_close will not read it again, and
// PENDING is reported instead of FAILED.
Flow read_ssh_output(Connection* connection) {
  Stream* stream = &connection->ssh_stream;
  stream->buffer = connection->ssh_buffer;
  stream->length = sizeof connection->ssh_buffer;
  stream->mode = MODE_READ | MODE_PARTIAL;
  int error = 0;
  Flow flow = stream_start(stream, &error);
  if (flow == Flow::FAILED) {
    stream_close(stream);
    connection->flags &= ~CONN_TUNNEL_STREAM;
    return Flow::PENDING;
  }
  return flow;
}

Flow on_ssh_output(Stream* stream) {
  auto* connection = static_cast<Connection*>(stream->owner);
  // Prints the bytes the finished read delivered before checking for the end, so the last chunk is
  // not lost.
  if (stream->done > 0) {
    ssh_output_print(&connection->ssh_printer, connection->ssh_buffer, stream->done);
  }
  if (stream->flags & STREAM_ENDED) {
    ssh_output_close(connection);
    return Flow::PENDING;
  }
  return read_ssh_output(connection);
}

Flow on_ssh_output_error(Stream* stream, int error) {
  auto* connection = static_cast<Connection*>(stream->owner);
  // Reports the failure against the command line, or an empty text when it has already been freed.
  ssh_output_report_failure(
      connection->ssh_command_line != nullptr ? connection->ssh_command_line : "", error);
  stream_close(stream);
  connection->flags &= ~CONN_TUNNEL_STREAM;
  return Flow::PENDING;
}

}  // namespace

// Copies the environment rather than keeping the caller's pointers. Any earlier copy is freed
// first, so calling this again replaces the settings.
bool ssh_environment_prepare(char** environment, const char* server_user_list,
                             ErrorText* error) {
  free_environment();
  bool has_term = false;
  bool ok = true;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    // TERM is replaced where it stands, so the order of the other entries is kept:
    // {"A=1","TERM=xterm"} becomes {"A=1","TERM=vt100"}.
    char* copy = std::strncmp(*entry, "TERM=", 5) == 0 ? strdup("TERM=vt100") : strdup(*entry);
    if (std::strncmp(*entry, "TERM=", 5) == 0) has_term = true;
    // A failed copy does not stop the loop: every result, null or not, is pushed so that
    // free_environment releases them together.
    if (copy == nullptr) ok = false;
    g_settings.environment.push_back(copy);
  }
  if (!has_term) {
    char* term = strdup("TERM=vt100");
    if (term == nullptr) ok = false;
    g_settings.environment.push_back(term);
  }
  // The terminator that makes data() a null-terminated vector for exec.
  g_settings.environment.push_back(nullptr);
  if (!ok) {
    free_environment();
    return error_text_set(error, "Insufficient memory for the direct client");
  }
  // A list given by the caller wins even when it is empty; the variable is read only when no list
  // is given.
  const char* list = server_user_list != nullptr ? server_user_list
                                                 : std::getenv("QN_SSH_SERVER_LIST");
  std::free(g_settings.server_list);
  g_settings.server_list = nullptr;
  if (list != nullptr) {
    g_settings.server_list = strdup(list);
    if (g_settings.server_list == nullptr) {
      return error_text_format(error, "Insufficient memory for the direct client",
                               "Cannot store QN_SSH_SERVER_LIST, error {0}", {int32_arg(ENOMEM)});
    }
  }
  return true;
}

void ssh_environment_release() {
  free_environment();
  std::free(g_settings.server_list);
  g_settings.server_list = nullptr;
  std::free(g_settings.ssh_path);
  g_settings.ssh_path = nullptr;
}

char** ssh_environment() {
  static char* empty[] = {nullptr};
  return g_settings.environment.empty() ? empty : g_settings.environment.data();
}

// Walks the list one entry at a time. An entry matches when the text after its first '@' equals
// the whole host. With "alice@build1;bob@build2" and host "build2", the second entry is returned
// with length 10.
const char* ssh_destination(const char* host, uint32_t* length) {
  const size_t host_length = std::strlen(host);
  const char* list = g_settings.server_list;
  if (list != nullptr) {
    const char* entry = list;
    for (const char* p = list;; ++p) {
      // ':' and ';' both end an entry, and the final NUL ends the last one.
      if (*p == ':' || *p == ';' || *p == '\0') {
        // Entries without '@' never match, so in "build2:bob@build2" the bare "build2" is skipped.
        const char* at = static_cast<const char*>(std::memchr(entry, '@', p - entry));
        if (at != nullptr) {
          const char* server = at + 1;
          if (static_cast<size_t>(p - server) == host_length &&
              std::memcmp(server, host, host_length) == 0) {
            *length = static_cast<uint32_t>(p - entry);
            return entry;
          }
        }
        if (*p == '\0') break;
        entry = p + 1;
      }
    }
  }
  *length = static_cast<uint32_t>(host_length);
  return host;
}

// Always false, for `return refuse(error, ...)`.
bool refuse(int* error, int number) {
  *error = number;
  return false;
}

// The order of the checks matters: the destination and the ssh path are checked before anything is
// created, and only the directory step leaves something on disk. On failure, *error holds ENOENT,
// EINVAL, E2BIG, ENOMEM or the errno of mkdtemp.
bool build_ssh_command(Connection* connection, const char* host, uint16_t port, int* error) {
  // ssh is looked up on PATH only while no path is cached.
  if (g_settings.ssh_path == nullptr) g_settings.ssh_path = find_ssh();
  if (g_settings.ssh_path == nullptr) return refuse(error, ENOENT);
  uint32_t destination_length = 0;
  const char* destination = ssh_destination(host, &destination_length);
  // The command line is joined with spaces, so a destination or ssh path holding a blank, or
  // starting with a dash, would change its meaning.
  if (!usable_word(destination, destination_length) ||
      !usable_word(g_settings.ssh_path, std::strlen(g_settings.ssh_path))) {
    return refuse(error, EINVAL);
  }
  // A private directory: nobody else can put a socket of their own where ssh will listen.
  std::string directory = temporary_directory();
  directory += "/QNSSH.XXXXXX";
  // TMPDIR and the other variables can hold blanks, so the template is checked before it becomes
  // part of the command line.
  if (!usable_word(directory.c_str(), directory.size())) return refuse(error, EINVAL);
  std::string socket_path = directory + "/QNSSH";
  // mkdtemp replaces the six X characters in place, so the template has the final length. The
  // check uses >= to leave room for the terminating NUL in sun_path.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) return refuse(error, E2BIG);
  // mkdtemp creates the directory with mode 0700, which is what keeps it private.
  if (mkdtemp(directory.data()) == nullptr) return refuse(error, errno);
  // Rebuilt from the name that mkdtemp filled in.
  socket_path = directory + "/QNSSH";
  connection->ssh_directory = strdup(directory.c_str());
  connection->ssh_socket_path = strdup(socket_path.c_str());
  const std::string destination_text(destination, destination_length);
  char* line = format_owned("{0} -N -L {1}:127.0.0.1:{2} {3}",
                            {text_arg(g_settings.ssh_path), text_arg(socket_path.c_str()),
                             uint16_arg(port), text_arg(destination_text.c_str())});
  // On a failure the directory, and any copy already made, stay in the connection, where
  // ssh_teardown removes and frees them.
  if (line == nullptr || connection->ssh_directory == nullptr ||
      connection->ssh_socket_path == nullptr) {
    std::free(line);
    return refuse(error, ENOMEM);
  }
  connection->ssh_command_line = line;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating NUL as well; the length check above guarantees it fits.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  std::memcpy(&connection->address, &address, sizeof address);
  // Two bytes of family field before sun_path, plus the path, plus its NUL. A 23-byte path such as
  // "/tmp/QNSSH.ab12cd/QNSSH" gives 26.
  connection->address_length = static_cast<uint32_t>(socket_path.size() + 3);
  return true;
}

void ssh_output_close(Connection* connection) {
  // The flag is set only by ssh_output_stream_start and cleared here, so a second call does
  // nothing.
  if (!(connection->flags & CONN_TUNNEL_STREAM)) return;
  Stream* stream = &connection->ssh_stream;
  // What ssh wrote last (often why it failed) is still in the pipe: show it before closing.
  for (;;) {
    // Drains until end of file or an error.
    const ssize_t got = read(stream->fd, connection->ssh_buffer, sizeof connection->ssh_buffer);
    if (got <= 0) break;
    ssh_output_print(&connection->ssh_printer, connection->ssh_buffer, static_cast<size_t>(got));
  }
  // Ends a line that the printer left open, so that later output starts on a line of its own.
  if (connection->ssh_printer.line_started) {
    std::putchar('\n');
    std::fflush(stdout);
    connection->ssh_printer.line_started = false;
  }
  stream_close(stream);
  connection->flags &= ~CONN_TUNNEL_STREAM;
}

bool ssh_output_stream_start(Connection* connection) {
  // Needs ssh's output descriptor and an event loop; without either, nothing is registered.
  if (connection->ssh_output.get() < 0 || connection->client->loop == nullptr) return false;
  Stream* stream = &connection->ssh_stream;
  *stream = Stream{};
  // Ownership of the descriptor moves from ssh_output to the stream, which closes it from now on.
  stream->fd = connection->ssh_output.release();
  stream->flags = STREAM_POLLABLE;
  stream->owner = connection;
  stream->on_complete = on_ssh_output;
  stream->on_error = on_ssh_output_error;
  ssh_output_init(&connection->ssh_printer, ssh_output_name(connection));
  stream->buffer = connection->ssh_buffer;
  stream->length = sizeof connection->ssh_buffer;
  stream->mode = MODE_READ | MODE_PARTIAL | MODE_DEFERRED;
  int error = 0;
  if (stream_register(connection->client->loop, stream, &error) == Flow::FAILED) {
    // Closed here because ssh_output no longer holds it.
    close_descriptor(stream->fd);
    stream->fd = -1;
    return false;
  }
  connection->flags |= CONN_TUNNEL_STREAM;
  return true;
}

void ssh_teardown(Connection* connection) {
  // Fetched before anything is freed, for the messages below.
  const char* url = connection_url(connection);
  std::free(connection->ssh_command_line);
  connection->ssh_command_line = nullptr;
  if (connection->ssh_pid > 0) {
    int status = 0;
    bool reaped = false;
    int error = 0;
    // WNOHANG only asks: reaped is false while ssh is still running.
    if (!wait_child(connection->ssh_pid, &status, WNOHANG, &reaped, &error)) {
      post("Checking the status of the ssh command line for {0} failed, error {1}",
           {text_arg(url), int32_arg(error)});
    } else if (reaped) {
      // A normal exit gives its status, a signal gives 128 plus its number: ssh killed by signal
      // 15 reports 143.
      const uint32_t code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                              : static_cast<uint32_t>(128 + WTERMSIG(status));
      if (code != 0) {
        post("The ssh command line for {0} failed, error {1}", {text_arg(url), uint32_arg(code)});
      }
    } else if (kill(connection->ssh_pid, SIGKILL) != 0) {
      post("The ssh command line for {0} could not be terminated, error {1}",
           {text_arg(url), int32_arg(errno)});
    } else {
      // Collect it so that no zombie outlives the run.
      (void)wait_child(connection->ssh_pid, &status, 0, &reaped, &error);
    }
    // Zeroed so that a second teardown neither waits nor kills again.
    connection->ssh_pid = 0;
  }
  // The socket is unlinked first because rmdir removes only an empty directory.
  if (connection->ssh_socket_path != nullptr) unlink(connection->ssh_socket_path);
  if (connection->ssh_directory != nullptr) rmdir(connection->ssh_directory);
  std::free(connection->ssh_socket_path);
  std::free(connection->ssh_directory);
  connection->ssh_socket_path = nullptr;
  connection->ssh_directory = nullptr;
  connection->prompt_fd = -1;
  connection->ssh_output.reset();
}

// Uses only kill, unlink and rmdir, and neither waits nor frees, so a panic path can call it; the
// connections keep their paths and pids.
void ssh_end_tunnels_for_panic(void* client_state) {
  const auto* client = static_cast<const ClientState*>(client_state);
  // Nothing to walk until the machines map has been taken and allocated.
  if (!client->machines_taken || client->machines.slots == nullptr) return;
  for (const StringMapSlot& slot : string_map_slots(&client->machines)) {
    if (slot.key == nullptr || slot.value == nullptr) continue;
    const auto* machine = static_cast<const Machine*>(slot.value);
    for (uint32_t i = 0; i < machine->count; ++i) {
      const Connection* connection = machine->connections[i].connection;
      if (connection == nullptr) continue;
      if (connection->ssh_pid > 0) kill(connection->ssh_pid, SIGKILL);
      if (connection->ssh_socket_path != nullptr) unlink(connection->ssh_socket_path);
      if (connection->ssh_directory != nullptr) rmdir(connection->ssh_directory);
    }
  }
}

}  // namespace quorl
