// quorld: the build server and agent. One event loop serves the listening sockets, every
// client connection, the tunnels to agents, the output pipes of the processes and the signals.
//
// Every stream operation quorld starts is MODE_DEFERRED: it never completes inside
// stream_start, so a callback may start operations on several streams (answering the held
// polls of several connections when processes end) without the nesting the loop forbids.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "archive/paxgz_extract.h"
#include "archive/paxgz_reader_core.h"
#include "archive/paxgz_writer_core.h"
#include "runtime/account_names.h"
#include "runtime/descriptor.h"
#include "runtime/event_loop.h"
#include "server/job_containment.h"
#include "server/peer_identity.h"
#include "server/server_options.h"

namespace quorl {

struct ServerConnection;
struct ServerJob;
struct Process;
struct Server;
struct InputArchive;
struct OutputArchive;

/// Bytes of process output kept per stream before its pipe is left to fill.
constexpr size_t PIPE_BUFFER_LIMIT = 64 * 1024;
/// Bytes of process output kept per connection over all its processes.
constexpr size_t CONNECTION_OUTPUT_LIMIT = 1024 * 1024;
/// Output buffered on a connection at which a held poll is answered without waiting.
constexpr size_t HOLD_OUTPUT_THRESHOLD = 32 * 1024;
/// Bytes waiting to be written to a peer above which quorld stops reading from the other side.
constexpr size_t SEND_BACKLOG_LIMIT = 256 * 1024;
/// Capacity scale of load reports and concurrency factors.
constexpr uint32_t CAPACITY_SCALE = 256;

/// Bytes to write to one descriptor, in order, through one stream.
struct SendQueue {
  Stream stream;
  std::string writing;  // the buffer of the write in progress
  std::string pending;  // appended meanwhile
  size_t backlog() const { return writing.size() + pending.size(); }
};

/// One run of bytes read from a process, with the time it was read.
struct OutputSegment {
  uint64_t elapsed;
  std::string data;
};

/// The read end of a process's standard output or standard error.
struct OutputPipe {
  Stream stream;
  Process* process = nullptr;
  bool is_stderr = false;
  bool open = false;          // the stream is registered
  bool ended = false;         // end of file seen
  bool end_reported = false;  // the end item has gone out
  bool paused = false;        // the buffer is full: the pipe is left to fill
  bool throttle_pending = false;
  uint64_t throttle_elapsed = 0;
  size_t buffered = 0;
  std::deque<OutputSegment> segments;
  uint8_t scratch[16384];
};

/// One command of a job: waiting for a slot, running, or ended with items still to report.
struct Process {
  ServerJob* job = nullptr;
  pid_t pid = -1;
  int64_t start_ns = 0;
  bool queued = false;  // waits for a slot
  bool exited = false;
  bool exit_reported = false;
  int exit_code = 0;
  int killed_by = 0;    // the signal that ended it, 0 when it returned
  int start_error = 0;  // the process could not be started (item 6)
  uint64_t exit_elapsed = 0;
  std::string executable;  // as found: absolute, or relative to the working directory
  std::vector<std::string> argv;
  std::vector<std::string> env;
  UniqueFd directory;
  OutputPipe out;
  OutputPipe err;
};

/// The input archive of a job being extracted into its work area, chunk by chunk.
struct InputArchive {
  PaxgzReaderCore core;
  PaxgzExtractor extractor;
  std::vector<uint8_t> window;
  std::vector<uint8_t> input;
  // Times of the entries whose content is still being written, oldest first: each is set
  // once its entry is complete.
  std::deque<std::pair<timespec, timespec>> pending_times;
  bool ended = false;
};

/// The output archive of a job being written, one chunk per request.
struct OutputArchive {
  PaxgzWriterCore core;
  ServerJob* job = nullptr;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  size_t next = 0;  // the next output to put in
  PaxgzEntry entry{};
  std::string prefix, name, link;
  AccountNames account_names{UnknownAccount::EMPTY_NAME};  // the outputs' owners and groups
  bool finished = false;
};

/// One job of one connection, keyed by the client's job ID.
struct ServerJob {
  ServerConnection* connection = nullptr;
  uint8_t id = 0;
  uint8_t concurrency_factor = 0;
  std::string area;  // absolute path of the work area
  UniqueFd area_fd;
  std::map<std::string, std::string> environment;
  bool step_started = false;
  bool input_failed = false;
  std::unique_ptr<InputArchive> input;
  std::unique_ptr<Process> process;
  std::vector<std::string> outputs;    // UTF-8 relative paths, joined with "/"
  std::set<std::string> output_names;  // the same, for finding repeats
  std::unique_ptr<OutputArchive> output;
  bool output_started = false;
  std::unique_ptr<JobCgroup> cgroup;  // where its processes run, when quorld uses cgroups
};

enum class ConnectionState {
  AWAITING_GREETING,  // waiting for the greeting
  GREETING_HELD,      // over the connection limit: the answer waits a moment for a free place
  READY,              // requests
  TUNNEL_OPENING,     // connecting and greeting the agent
  RELAY,              // bytes pass both ways untouched
  CLOSING,            // the last answer is being written
};

struct AgentLookup;

/// The connection to an agent that a tunnel relays to.
struct AgentLink {
  ServerConnection* connection = nullptr;
  std::string host;  // where the agent is, as given or as its name
  std::string port;
  // The look-up of `host` runs on a thread of its own and reports on this stream.
  std::shared_ptr<AgentLookup> lookup;
  Stream lookup_done;
  uint8_t lookup_byte = 0;
  Stream in;
  bool reading = false;
  SendQueue out;
  std::string name;
  sockaddr_storage address{};
  socklen_t address_length = 0;
  bool connected = false;
  std::vector<uint8_t> buffer;
  size_t have = 0;
};

/// One client connection.
struct ServerConnection {
  Server* server = nullptr;
  uint64_t number = 0;
  std::string peer_text;
  sockaddr_storage peer{};
  bool allowed = true;
  PeerRefusal refusal;   // why, when not allowed
  bool counted = false;  // holds a place under --max-connections
  bool waiting = false;  // holds a place among the sockets that wait for their greeting
  bool greeted = false;  // has sent a greeting (it may be waiting again after "recalculate")
  int64_t opened_ns = 0;
  int64_t active_ns = 0;  // when the client last sent something
  bool dead = false;
  ConnectionState state = ConnectionState::AWAITING_GREETING;
  Stream in;
  SendQueue out;
  bool reading = false;
  std::vector<uint8_t> buffer;  // received bytes not yet handled
  size_t have = 0;
  uint32_t key = 0;
  uint16_t sequence = 0;  // of the request being answered
  // The timer behind a held poll, its keep-alives and a held greeting.
  Stream timer;
  bool timer_armed = false;
  bool poll_held = false;
  int64_t hold_deadline_ns = 0;
  // A start answered "deferred", until it is accepted: its factor (0 counting as 256).
  uint32_t deferred_need = 0;
  bool start_deferred = false;
  std::map<uint8_t, std::unique_ptr<ServerJob>> jobs;
  size_t output_buffered = 0;  // process output kept for this connection
  std::unique_ptr<AgentLink> agent;
  ServerConnection* prev = nullptr;
  ServerConnection* next = nullptr;
};

/// How the kernel finds a client that vanished without a word (see connection_limits.cc).
struct PeerLiveness {
  int probe_after_s = 30;         // keep-alive probes start after this much silence
  int probe_every_s = 10;         // and follow at this interval
  int probes = 6;                 // unanswered probes before the connection is dropped
  int unacknowledged_ms = 90000;  // data sent may stay unacknowledged this long
};

struct Listener {
  Stream stream;
  Server* server = nullptr;
  std::string text;
  bool loopback = false;
};

/// The whole daemon.
struct Server {
  ServerOptions options;
  std::map<std::string, std::vector<std::string>> devenvs;  // NAME -> VAR=value lines
  std::string work_dir;
  bool own_work_dir = false;  // made by quorld, removed at exit
  UniqueFd work_dir_lock;     // holds the work directory against other quorlds
  uint64_t work_counter = 0;
  bool secure_only = true;  // every listener is on loopback
  std::vector<std::unique_ptr<Listener>> listeners;
  Stream signals;
  Stream reaper;  // deferred call that frees dead connections
  bool reaper_armed = false;
  ServerConnection* connections = nullptr;
  std::vector<ServerConnection*> dead;
  uint64_t connection_counter = 0;
  uint32_t counted_connections = 0;
  uint32_t waiting_connections = 0;  // accepted sockets holding a place to greet in
  // Accepting again after the waiting places or the descriptors ran out.
  Stream accept_retry;
  bool accept_failing = false;  // the last accept failed for want of descriptors or memory
  Stream idle_sweep;            // finds the clients idle beyond --idle-limit
  PeerLiveness liveness;
  int64_t greeting_limit_ns = 0;
  uint32_t slots = 1;
  uint32_t running = 0;  // processes started that have not ended (or, abandoned, not collected)
  std::deque<Process*> queue;      // processes waiting for a slot
  std::map<pid_t, Process*> pids;  // children not collected; null once their job has ended
  uint64_t keepalive_ms = 30000;
  Containment containment;
  bool stopping = false;
  EventLoop* loop = nullptr;
};

// server.cc
/// Runs quorld with `argv` (after the program name). Returns the exit status.
int server_main(int argc, const char* const* argv);
/// Writes "quorld: " and `text` and a newline to standard error.
void server_log(const std::string& text);
/// "connection N from ADDRESS:PORT", the name every log line about `connection` begins with.
std::string connection_name(const ServerConnection* connection);
/// Starts `stream`'s operation deferred; a loop failure drops `connection` (may be null).
void start_deferred(Stream* stream, ServerConnection* connection);
/// Hands a dropped connection to the reaper, which frees it once no callback can reach it.
void server_retire(Server* server, ServerConnection* connection);
/// The free capacity on the 0 to 256 scale.
uint32_t free_capacity(const Server* server);
/// Monotonic nanoseconds (0 if the clock fails).
int64_t now_ns();

// connection.cc
/// Takes over an accepted socket.
void connection_open(Server* server, int fd, const sockaddr_storage& peer);
/// Queues one response frame for the request being answered.
void send_response(ServerConnection* connection, const std::string& payload);
/// Queues raw bytes (keep-alives, relayed data).
void send_raw(ServerConnection* connection, const std::string& bytes);
/// Ends the connection now: its processes end, its work areas go, its streams close.
void connection_drop(ServerConnection* connection, const std::string& reason);
/// Answers `connection` after the queued bytes are written, then closes it.
void connection_close_after_flush(ServerConnection* connection);
/// How soon news must reach a client that holds a poll.
enum class PollNews : uint8_t {
  ORDINARY,  // answered once enough output is buffered
  URGENT,    // answered at once
};
/// A process event or a capacity change may answer a held poll of `connection`.
void connection_poll_news(ServerConnection* connection, PollNews news);
/// The free capacity changed: held polls of connections with a deferred start may be answered.
void capacity_changed(Server* server);
/// Reports malformed input from the peer on standard error and drops the connection.
void connection_protocol_fault(ServerConnection* connection, const std::string& what);
/// Starts (or continues) the send queue of a stream.
void send_queue_push(SendQueue* queue, ServerConnection* owner, const std::string& bytes);

/// Arms the connection's timer (a held greeting, a held poll, an opening tunnel).
void connection_arm_timer(ServerConnection* connection, int64_t delay_ns);
/// Stops the connection's timer.
void connection_disarm_timer(ServerConnection* connection);
/// Reads from the client again unless the backlog toward the peer is too large.
void connection_resume_reading(ServerConnection* connection);
/// Completion and failure of every SendQueue write.
Flow send_queue_on_written(Stream* stream);
Flow send_queue_on_error(Stream* stream, int error);

// connection_limits.cc
/// Reads the limits' settings (and their test overrides from the environment).
void limits_configure(Server* server);
/// Sets the keep-alive and time-out options of `liveness` on a connected socket.
void tune_peer_socket(const PeerLiveness& liveness, int fd);
/// Accepts the peers queued on `listener` while there is a place for them to greet in.
void listener_accept(Listener* listener);
/// A connection takes a place to greet in; `connection_left_waiting` gives it back.
void connection_waits(ServerConnection* connection);
void connection_left_waiting(ServerConnection* connection);
/// A descriptor or a place may have freed: queued peers are accepted again soon.
void admission_resume(Server* server);
/// The timer that drops clients idle beyond --idle-limit, ready for the loop's first round;
/// null when there is no limit.
Stream* idle_sweep_stream(Server* server);
/// Stops the limits' timers (shut-down).
void limits_stop(Server* server);

// tunnel.cc
/// Handles OP_TUNNEL: the payload after the opcode.
void tunnel_request(ServerConnection* connection, std::span<const uint8_t> body);
/// Relays bytes the client sent once the tunnel is open.
void tunnel_client_bytes(ServerConnection* connection, const uint8_t* data, size_t size);
/// Reads from the agent again once the client has taken what was relayed.
void tunnel_resume(ServerConnection* connection);
/// The agent did not answer in time.
void tunnel_timeout(ServerConnection* connection);
/// Closes the agent side.
void tunnel_close(ServerConnection* connection);

// process.cc
/// Starts the queued processes while slots are free.
void process_start_queued(Server* server);
/// Collects ended children (SIGCHLD).
void process_reap(Server* server);
/// Kills the process group and forgets the process (it is collected later).
void process_abandon(Server* server, std::unique_ptr<Process> process);
/// Queues or starts `process` (argv, env, directory filled). Fills `*error` when a start
/// at once failed.
void process_launch(Server* server, Process* process);
/// Builds the poll answer for `connection`: the items of its processes (at most `room` bytes).
/// `*news` tells whether any item reports something.
std::string poll_items(ServerConnection* connection, size_t room, bool* news);
/// True when a process of the connection runs or waits for a slot.
bool connection_has_processes(const ServerConnection* connection);
/// True when a process of the connection has news that answers a held poll at once.
bool connection_has_urgent_news(const ServerConnection* connection);
/// Restarts reading the pipes that were left to fill.
void process_resume_pipes(ServerConnection* connection);

}  // namespace quorl
