// Processes of jobs: started in their own process group with their output on pipes, read on
// the event loop into bounded buffers, collected on SIGCHLD and reported through poll items.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/byte_writer.h"
#include "protocol/poll_items.h"
#include "server/server.h"

namespace quorl {

namespace {

constexpr size_t DATA_ITEM_HEAD = 1 + 1 + 8 + 2;
constexpr size_t VALUE_ITEM_SIZE = 1 + 1 + 8 + 4;
constexpr size_t THROTTLE_ITEM_SIZE = 1 + 1 + 8;

uint64_t elapsed_of(const Process* process) {
  int64_t now = now_ns();
  return now > process->start_ns ? uint64_t(now - process->start_ns) : 0;
}

ServerConnection* connection_of(const OutputPipe* pipe) { return pipe->process->job->connection; }

void close_pipe(OutputPipe* pipe) {
  if (!pipe->open) return;
  stream_close(&pipe->stream);
  pipe->open = false;
}

bool pipe_full(const OutputPipe* pipe) {
  return pipe->buffered >= PIPE_BUFFER_LIMIT ||
         connection_of(pipe)->output_buffered >= CONNECTION_OUTPUT_LIMIT;
}

void keep_output(OutputPipe* pipe, const uint8_t* data, size_t size) {
  if (size == 0) return;
  pipe->segments.push_back(
      {elapsed_of(pipe->process), std::string(reinterpret_cast<const char*>(data), size)});
  pipe->buffered += size;
  connection_of(pipe)->output_buffered += size;
}

void start_pipe_read(OutputPipe* pipe) {
  pipe->stream.buffer = pipe->scratch;
  pipe->stream.length = sizeof pipe->scratch;
  pipe->stream.mode = MODE_READ | MODE_PARTIAL;
  start_deferred(&pipe->stream, nullptr);
}

void pause_pipe(OutputPipe* pipe) {
  pipe->paused = true;
  pipe->throttle_pending = true;
  pipe->throttle_elapsed = elapsed_of(pipe->process);
}

Flow on_pipe_read(Stream* stream) {
  auto* pipe = static_cast<OutputPipe*>(stream->owner);
  bool ended = (stream->flags & STREAM_ENDED) != 0;
  stream->flags &= ~STREAM_ENDED;
  keep_output(pipe, pipe->scratch, stream->done);
  ServerConnection* c = connection_of(pipe);
  if (ended) {
    pipe->ended = true;
    close_pipe(pipe);
  } else if (pipe_full(pipe)) {
    pause_pipe(pipe);
  } else {
    start_pipe_read(pipe);
  }
  // The end of a stream waits for the exit, which usually follows at once: one answer then
  // carries the output, both ends and the exit.
  const bool urgent = (ended && pipe->process->exited) || pipe->paused;
  connection_poll_news(c, urgent ? PollNews::URGENT : PollNews::ORDINARY);
  return Flow::PENDING;
}

Flow on_pipe_error(Stream* stream, int) {
  auto* pipe = static_cast<OutputPipe*>(stream->owner);
  pipe->ended = true;
  close_pipe(pipe);
  connection_poll_news(connection_of(pipe),
                       pipe->process->exited ? PollNews::URGENT : PollNews::ORDINARY);
  return Flow::PENDING;
}

// Reads what the pipe holds now; used when the process has ended, so that its last output,
// the end of its streams and its exit usually reach the client in one answer.
void drain_pipe(OutputPipe* pipe) {
  while (pipe->open && !pipe->paused) {
    ssize_t count = read(pipe->stream.fd, pipe->scratch, sizeof pipe->scratch);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return;  // EAGAIN: a grandchild still holds the pipe
    if (count == 0) {
      pipe->ended = true;
      close_pipe(pipe);
      return;
    }
    keep_output(pipe, pipe->scratch, size_t(count));
    if (pipe_full(pipe)) pause_pipe(pipe);
  }
}

// Once the process has ended, its output is what its pipe holds now: a process it left running
// may keep the pipe open, but the command has ended and its job must go on. Output such a
// straggler writes later is not collected. A pipe left to fill is finished when it is resumed.
void finish_pipe_after_exit(OutputPipe* pipe) {
  drain_pipe(pipe);
  if (pipe->open && !pipe->paused) {
    pipe->ended = true;
    close_pipe(pipe);
  }
}

bool setup_pipe(Server* server, OutputPipe* pipe, Process* process, int fd, bool is_stderr,
                int* error) {
  pipe->process = process;
  pipe->is_stderr = is_stderr;
  pipe->stream.fd = fd;
  pipe->stream.flags = STREAM_POLLABLE;
  pipe->stream.owner = pipe;
  pipe->stream.on_complete = on_pipe_read;
  pipe->stream.on_error = on_pipe_error;
  pipe->stream.mode = 0;
  if (stream_register(server->loop, &pipe->stream, error) == Flow::FAILED) {
    close_descriptor(fd);
    pipe->stream.fd = -1;
    return false;
  }
  pipe->open = true;
  start_pipe_read(pipe);
  return true;
}

// Starts the process in its own process group and its job's containment, in its working
// directory, with /dev/null as standard input and the signal mask and dispositions of a fresh
// process. False with `*error` when it could not start.
bool spawn(Server* server, Process* process, int* error) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return (*error = errno), false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = errno;
    close_descriptor(out[0]);
    close_descriptor(out[1]);
    return false;
  }
  std::vector<char*> argv;
  for (std::string& argument : process->argv) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> shell_argv{const_cast<char*>("/bin/sh"), process->executable.data()};
  shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
  std::vector<char*> env;
  for (std::string& entry : process->env) env.push_back(entry.data());
  env.push_back(nullptr);
  SpawnRequest request;
  request.executable = process->executable.c_str();
  request.argv = argv.data();
  request.shell_argv = shell_argv.data();
  request.env = env.data();
  request.directory_fd = process->directory.get();
  request.stdout_fd = out[1];
  request.stderr_fd = err[1];
  const JobCgroup* cgroup = process->job->cgroup.get();
  request.cgroup_procs_fd = cgroup != nullptr ? cgroup->procs.get() : -1;
  request.cgroup_fd = cgroup != nullptr && !cgroup->killed ? cgroup->directory.get() : -1;
  pid_t pid = spawn_contained(request, error);
  close_descriptor(out[1]);
  close_descriptor(err[1]);
  if (pid < 0) {
    close_descriptor(out[0]);
    close_descriptor(err[0]);
    return false;
  }
  process->pid = pid;
  process->start_ns = now_ns();
  process->directory.reset();
  ++server->running;
  server->pids[pid] = process;
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  int setup_error = 0;
  if (!setup_pipe(server, &process->out, process, out[0], false, &setup_error))
    process->out.ended = true;
  if (!setup_pipe(server, &process->err, process, err[0], true, &setup_error))
    process->err.ended = true;
  return true;
}

void mark_start_failed(Process* process, int error) {
  process->start_error = error != 0 ? error : EIO;
  process->start_ns = now_ns();
  process->exited = true;
  process->out.ended = process->out.end_reported = true;
  process->err.ended = process->err.end_reported = true;
}

void put_value_item(ByteWriter* writer, uint8_t item, uint8_t job, uint64_t elapsed,
                    uint32_t value) {
  writer->u8(item);
  writer->u8(job);
  writer->u64(elapsed);
  writer->u32(value);
}

// Items of one pipe while they fit.
void pipe_items(ServerConnection* c, OutputPipe* pipe, uint8_t job, std::string* out, size_t room) {
  ByteWriter writer(out);
  uint8_t data_item = pipe->is_stderr ? POLL_STDERR : POLL_STDOUT;
  uint8_t end_item = pipe->is_stderr ? POLL_STDERR_END : POLL_STDOUT_END;
  if (pipe->throttle_pending && out->size() + THROTTLE_ITEM_SIZE <= room) {
    writer.u8(pipe->is_stderr ? POLL_STDERR_THROTTLED : POLL_STDOUT_THROTTLED);
    writer.u8(job);
    writer.u64(pipe->throttle_elapsed);
    pipe->throttle_pending = false;
  }
  while (!pipe->segments.empty() && out->size() + DATA_ITEM_HEAD < room) {
    OutputSegment& segment = pipe->segments.front();
    size_t count = std::min(segment.data.size(), room - out->size() - DATA_ITEM_HEAD);
    bool last = count == segment.data.size() && pipe->segments.size() == 1 && pipe->ended;
    writer.u8(last ? end_item : data_item);
    writer.u8(job);
    writer.u64(segment.elapsed);
    writer.u16(uint16_t(count));
    writer.bytes(std::string_view(segment.data).substr(0, count));
    pipe->buffered -= count;
    c->output_buffered -= count;
    if (count == segment.data.size()) {
      pipe->segments.pop_front();
    } else {
      segment.data.erase(0, count);
    }
    if (last) pipe->end_reported = true;
  }
  if (pipe->ended && !pipe->end_reported && pipe->segments.empty() &&
      out->size() + DATA_ITEM_HEAD <= room) {
    writer.u8(end_item);
    writer.u8(job);
    writer.u64(elapsed_of(pipe->process));
    writer.u16(0);
    pipe->end_reported = true;
  }
}

}  // namespace

void process_launch(Server* server, Process* process) {
  if (server->running < server->slots && server->queue.empty()) {
    int error = 0;
    if (!spawn(server, process, &error)) {
      process->start_error = error;
      return;
    }
    return;
  }
  process->queued = true;
  process->start_ns = now_ns();
  server->queue.push_back(process);
}

void process_start_queued(Server* server) {
  while (server->running < server->slots && !server->queue.empty()) {
    Process* process = server->queue.front();
    server->queue.pop_front();
    process->queued = false;
    int error = 0;
    if (!spawn(server, process, &error)) mark_start_failed(process, error);
    connection_poll_news(process->job->connection,
                         process->exited ? PollNews::URGENT : PollNews::ORDINARY);
  }
}

void process_reap(Server* server) {
  bool ended = false;
  // Answering a poll frees records and their entries here, so the news waits for the walk.
  std::vector<ServerConnection*> news;
  for (auto entry = server->pids.begin(); entry != server->pids.end();) {
    pid_t pid = entry->first;
    Process* process = entry->second;
    if (process == nullptr) {
      // Its job has ended: collect it once it is gone.
      int status = 0;
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid || (got < 0 && errno == ECHILD)) {
        entry = server->pids.erase(entry);
        --server->running;
        ended = true;
        continue;
      }
      ++entry;
      continue;
    }
    if (process->exited) {
      ++entry;
      continue;
    }
    // The ended process stays a zombie until its record goes: while it holds its number, its
    // process group can be killed without hitting anyone else.
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
      ++entry;
      continue;
    }
    process->exited = true;
    process->exit_elapsed = elapsed_of(process);
    process->killed_by = info.si_code == CLD_EXITED ? 0 : info.si_status;
    process->exit_code = info.si_code == CLD_EXITED ? info.si_status : 0;
    --server->running;
    ended = true;
    finish_pipe_after_exit(&process->out);
    finish_pipe_after_exit(&process->err);
    ServerConnection* c = process->job->connection;
    if (std::find(news.begin(), news.end(), c) == news.end()) news.push_back(c);
    ++entry;
  }
  containment_collect(server);
  for (ServerConnection* c : news) connection_poll_news(c, PollNews::URGENT);
  if (!ended) return;
  process_start_queued(server);
  capacity_changed(server);
}

void process_abandon(Server* server, std::unique_ptr<Process> process) {
  if (!process) return;
  if (process->queued) {
    auto& queue = server->queue;
    queue.erase(std::remove(queue.begin(), queue.end(), process.get()), queue.end());
  }
  if (process->pid > 0) {
    // The whole group goes, stragglers too. The leader is not collected yet (running or a
    // zombie), so its number, which names the group, is still ours.
    kill(-process->pid, SIGKILL);
    kill(process->pid, SIGKILL);
    // And what left the group: it ends with the command's record as the group does.
    containment_end_processes(server, process->job, process->pid);
    if (process->exited) {
      while (waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      server->pids.erase(process->pid);
    } else {
      // Counted as running until it is collected.
      server->pids[process->pid] = nullptr;
    }
  }
  ServerConnection* c = process->job->connection;
  for (OutputPipe* pipe : {&process->out, &process->err}) {
    close_pipe(pipe);
    c->output_buffered -= pipe->buffered;
    pipe->buffered = 0;
  }
}

std::string poll_items(ServerConnection* connection, size_t room, bool* news) {
  std::string out;
  ByteWriter writer(&out);
  for (auto& [id, job] : connection->jobs) {
    Process* process = job->process.get();
    if (process == nullptr || process->queued) continue;
    pipe_items(connection, &process->out, id, &out, room);
    pipe_items(connection, &process->err, id, &out, room);
    // The exit follows both ends of the output: after a signal the client no longer expects
    // anything of the process.
    bool ends_reported = process->out.end_reported && process->err.end_reported;
    if (process->exited && !process->exit_reported && ends_reported &&
        out.size() + VALUE_ITEM_SIZE <= room) {
      if (process->start_error != 0) {
        put_value_item(&writer, POLL_STARTUP_FAILED, id, 0, uint32_t(process->start_error));
      } else if (process->killed_by != 0) {
        put_value_item(&writer, POLL_SIGNALLED, id, process->exit_elapsed,
                       uint32_t(process->killed_by));
      } else {
        put_value_item(&writer, POLL_RETURNED, id, process->exit_elapsed,
                       uint32_t(process->exit_code));
      }
      process->exit_reported = true;
    }
    if (process->exit_reported && process->out.end_reported && process->err.end_reported) {
      process_abandon(connection->server, std::move(job->process));
    }
  }
  if (news != nullptr) *news = !out.empty();
  return out;
}

bool connection_has_processes(const ServerConnection* connection) {
  for (const auto& [id, job] : connection->jobs) {
    const Process* process = job->process.get();
    if (process != nullptr &&
        (process->queued || !process->exited || !process->out.ended || !process->err.ended)) {
      return true;
    }
  }
  return false;
}

bool connection_has_urgent_news(const ServerConnection* connection) {
  for (const auto& [id, job] : connection->jobs) {
    const Process* process = job->process.get();
    if (process == nullptr || process->queued) continue;
    if (process->exited && !process->exit_reported) return true;
    for (const OutputPipe* pipe : {&process->out, &process->err}) {
      if ((pipe->ended && !pipe->end_reported && process->exited) || pipe->throttle_pending)
        return true;
    }
  }
  return false;
}

void process_resume_pipes(ServerConnection* connection) {
  for (auto& [id, job] : connection->jobs) {
    Process* process = job->process.get();
    if (process == nullptr) continue;
    for (OutputPipe* pipe : {&process->out, &process->err}) {
      if (pipe->paused && pipe->open && !pipe_full(pipe)) {
        pipe->paused = false;
        if (process->exited) {
          finish_pipe_after_exit(pipe);
        } else {
          start_pipe_read(pipe);
        }
      }
    }
  }
}

}  // namespace quorl
