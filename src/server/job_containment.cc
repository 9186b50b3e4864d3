#include "server/job_containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "server/server.h"

extern char** environ;

namespace quorl {

namespace {

constexpr long CGROUP2_MAGIC = 0x63677270;
constexpr size_t SPAWN_STACK_SIZE = 256 * 1024;
/// How long quorld waits at exit for killed processes to leave their cgroups.
constexpr int EXIT_WAIT_ROUNDS = 300;  // of 10 ms
constexpr int64_t FIRST_RETRY_NS = 10'000'000;
constexpr int64_t LAST_RETRY_NS = 1'000'000'000;

// --- the start environment -----------------------------------------------------------------

void note_environment(Server* server) {
  auto& environment = server->containment.environment;
  const char* path = std::getenv("PATH");
  environment.emplace_back("PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  const char* home = found != nullptr ? found->pw_dir : std::getenv("HOME");
  const char* user = found != nullptr ? found->pw_name : std::getenv("USER");
  if (home != nullptr) environment.emplace_back("HOME", home);
  if (user != nullptr) environment.emplace_back("USER", user);
  const char* lang = std::getenv("LANG");
  environment.emplace_back("LANG", lang != nullptr ? lang : "C");
  for (const std::string& name : server->options.pass_env) {
    if (const char* value = std::getenv(name.c_str())) environment.emplace_back(name, value);
  }
}

// --- finding cgroup v2 -------------------------------------------------------------------

// quorld's own cgroup as a directory, or empty with `*why` set.
std::string own_cgroup(std::string* why) {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path[0] != '/') {
    *why = "quorld is in no cgroup v2";
    return {};
  }
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs info {};
    if (statfs(mount, &info) == 0 && long(info.f_type) == CGROUP2_MAGIC)
      return path == "/" ? std::string(mount) : mount + path;
  }
  *why = "no cgroup v2 file system at /sys/fs/cgroup";
  return {};
}

bool write_text(const std::string& file, const char* text, int* error) {
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return (*error = errno), false;
  UniqueFd owned(fd);
  if (write(fd, text, std::strlen(text)) < 0) return (*error = errno), false;
  return true;
}

// Removes the cgroup `path` and the cgroups below it. False while a process is still inside.
bool remove_cgroup(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 &&
          std::strcmp(entry->d_name, "..") != 0) {
        remove_cgroup(path + "/" + entry->d_name);
      }
    }
    closedir(dir);
  }
  return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Kills and removes the cgroups "quorld.PID" below `own` whose quorld is gone (killed together
// with its keeper), waiting a moment for their processes to end.
void sweep_stale(const std::string& own) {
  DIR* dir = opendir(own.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "quorld.", 7) != 0) continue;
    std::string pid = entry->d_name + 7;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "quorld") continue;
    stale.push_back(own + "/" + entry->d_name);
  }
  closedir(dir);
  for (const std::string& path : stale) {
    int error = 0;
    (void)write_text(path + "/cgroup.kill", "1", &error);
    for (int round = 0; round < 100 && !remove_cgroup(path); ++round) usleep(10000);
  }
}

// Whether a process can be moved into a cgroup below `root`: a child tries it.
bool can_move_into(const std::string& root, int* error) {
  std::string probe = root + "/probe";
  if (mkdir(probe.c_str(), 0755) != 0) return (*error = errno), false;
  int procs = open((probe + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  bool moved = false;
  if (procs < 0) {
    *error = errno;
  } else {
    pid_t child = fork();
    if (child == 0) _exit(write(procs, "0", 1) == 1 ? 0 : errno & 0x7F);
    int status = 0;
    moved = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
    if (!moved) *error = child < 0 ? errno : WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    close_descriptor(procs);
  }
  rmdir(probe.c_str());
  return moved;
}

// The keeper: a child that waits for quorld to go (its pipe ends) and then kills every process
// of quorld's jobs and removes their cgroups. It outlives a quorld killed with SIGKILL.
[[noreturn]] void run_keeper(int pipe_fd, const std::string& root) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    close_descriptor(null);
  }
  char byte;
  for (;;) {
    ssize_t got = read(pipe_fd, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  int error = 0;
  (void)write_text(root + "/cgroup.kill", "1", &error);
  for (int round = 0; round < 1000 && !remove_cgroup(root); ++round) usleep(10000);
  _exit(0);
}

bool start_keeper(Containment* containment, std::string* why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("cannot make the keeper's pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("cannot start the keeper: ") + std::strerror(errno);
    close_descriptor(fds[0]);
    close_descriptor(fds[1]);
    return false;
  }
  if (pid == 0) {
    close_descriptor(fds[1]);
    run_keeper(fds[0], containment->root);
  }
  close_descriptor(fds[0]);
  containment->keeper = pid;
  containment->keeper_pipe.reset(fds[1]);
  return true;
}

bool start_cgroups(Containment* containment, std::string* why) {
  std::string own = own_cgroup(why);
  if (own.empty()) return false;
  sweep_stale(own);
  containment->root = own + "/quorld." + std::to_string(getpid());
  if (mkdir(containment->root.c_str(), 0755) != 0) {
    *why = "cannot make " + containment->root + ": " + std::strerror(errno);
    return false;
  }
  // A root cgroup has no cgroup.kill; one made below it has, from Linux 5.14 on.
  if (access((containment->root + "/cgroup.kill").c_str(), W_OK) != 0) {
    *why = "the kernel's cgroups have no cgroup.kill";
    rmdir(containment->root.c_str());
    return false;
  }
  int error = 0;
  if (!can_move_into(containment->root, &error)) {
    *why = "cannot move a process into " + containment->root + ": " + std::strerror(error);
    rmdir(containment->root.c_str());
    return false;
  }
  if (!start_keeper(containment, why)) {
    rmdir(containment->root.c_str());
    return false;
  }
  return true;
}

// --- ending processes without a cgroup ---------------------------------------------------

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  char state;
};

// Every process of the machine with its parent, from /proc.
std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return entries;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The name may hold anything, ")" too: the fields follow the last ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    entries.push_back({pid_t(pid), pid_t(parent), state});
  }
  closedir(dir);
  return entries;
}

// Children of quorld it did not start: adopted from a job's process that ended.
bool is_adopted(const Server* server, const ProcessEntry& entry) {
  return entry.parent == getpid() && server->pids.count(entry.pid) == 0 &&
         entry.pid != server->containment.keeper;
}

// Kills `leader`'s descendants and every adopted process with its descendants, again while
// a pass finds one it had not seen (a process may fork while the walk runs).
void kill_escaped(Server* server, pid_t leader) {
  std::set<pid_t> killed;
  for (int pass = 0; pass < 10; ++pass) {
    std::vector<ProcessEntry> entries = list_processes();
    std::set<pid_t> doomed;
    if (leader > 0) doomed.insert(leader);
    for (const ProcessEntry& entry : entries) {
      if (is_adopted(server, entry)) doomed.insert(entry.pid);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const ProcessEntry& entry : entries) {
        if (doomed.count(entry.parent) != 0 && doomed.insert(entry.pid).second) grew = true;
      }
    }
    bool fresh = false;
    for (pid_t pid : doomed) {
      if (pid == leader || !killed.insert(pid).second) continue;
      kill(pid, SIGKILL);
      fresh = true;
    }
    if (!fresh) return;
  }
}

// Collects adopted processes that ended.
void collect_adopted(Server* server) {
  for (const ProcessEntry& entry : list_processes()) {
    if (entry.state == 'Z' && is_adopted(server, entry)) waitpid(entry.pid, nullptr, WNOHANG);
  }
}

// --- removing cgroups once empty -----------------------------------------------------------

Flow on_retry(Stream* stream);
Flow on_retry_error(Stream* stream, int) { return on_retry(stream); }

void remove_dying(Containment* containment) {
  auto& dying = containment->dying;
  dying.erase(std::remove_if(dying.begin(), dying.end(), remove_cgroup), dying.end());
}

void arm_retry(Server* server) {
  Containment* containment = &server->containment;
  if (containment->timer_armed || containment->dying.empty() || server->stopping ||
      server->loop == nullptr) {
    return;
  }
  containment->retry_ns =
      std::clamp<int64_t>(containment->retry_ns * 2, FIRST_RETRY_NS, LAST_RETRY_NS);
  Stream* timer = &containment->timer;
  timer->flags = STREAM_NO_FD;
  timer->fd = -1;
  timer->owner = server;
  timer->on_complete = on_retry;
  timer->on_error = on_retry_error;
  timer->timeout_sec = int32_t(containment->retry_ns / 1'000'000'000);
  timer->timeout_nsec = int32_t(containment->retry_ns % 1'000'000'000);
  timer->mode = MODE_READ;
  int error = 0;
  if (stream_register(server->loop, timer, &error) == Flow::FAILED) {
    server_log(std::string("cannot arm a timer: ") + std::strerror(error));
    return;
  }
  containment->timer_armed = true;
}

Flow on_retry(Stream* stream) {
  auto* server = static_cast<Server*>(stream->owner);
  stream_close(stream);
  server->containment.timer_armed = false;
  remove_dying(&server->containment);
  if (server->containment.dying.empty()) server->containment.retry_ns = 0;
  arm_retry(server);
  return Flow::PENDING;
}

// --- the child side of a spawn -----------------------------------------------------------

struct SpawnShared {
  const SpawnRequest* request;
  pid_t parent;
  int error;  // written by the child when it cannot run the command
  bool born_in_cgroup;  // the child started in its job's cgroup: it need not move itself
};

// Runs in the child, which shares quorld's memory until it calls execve: only system calls,
// and the result goes back through `shared`. Not instrumented: it runs on a stack of its own.
__attribute__((no_sanitize("address", "undefined"))) int spawn_child(void* data) {
  auto* shared = static_cast<SpawnShared*>(data);
  const SpawnRequest* r = shared->request;
  sigset_t none;
  if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto failed;
  // quorld died before the signal was asked for: nobody waits for this command.
  if (getppid() != shared->parent) _exit(127);
  if (!shared->born_in_cgroup && r->cgroup_procs_fd >= 0 && write(r->cgroup_procs_fd, "0", 1) != 1)
    goto failed;
  {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || (null != 0 && (dup2(null, 0) != 0 || close(null) != 0))) goto failed;
  }
  if (dup2(r->stdout_fd, 1) != 1 || dup2(r->stderr_fd, 2) != 2) goto failed;
  if (fchdir(r->directory_fd) != 0) goto failed;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(r->executable, r->argv, r->env);
  // A script without a "#!" line runs under the shell, as execvp would run it.
  if (errno == ENOEXEC) execve("/bin/sh", r->shell_argv, r->env);
failed:
  shared->error = errno != 0 ? errno : EIO;
  _exit(127);
}

}  // namespace

bool containment_start(Server* server, std::string* error) {
  (void)error;
  Containment* containment = &server->containment;
  note_environment(server);
  if (start_cgroups(containment, &containment->why_not_cgroup)) {
    containment->mode = ContainmentMode::CGROUP;
  } else {
    containment->mode = ContainmentMode::SUBREAPER;
    // Whatever leaves a job's process group comes to quorld when its parent ends.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  if (server->options.verbose) {
    server_log(containment->mode == ContainmentMode::CGROUP
                   ? "jobs run in cgroups below " + containment->root
                   : "jobs run in process groups, quorld adopting what leaves them (" +
                         containment->why_not_cgroup + ")");
  }
  return true;
}

std::map<std::string, std::string> job_start_environment(const Server* server,
                                                         const std::string& tmp_dir) {
  std::map<std::string, std::string> environment;
  environment["TMPDIR"] = tmp_dir;
  // The variables of --pass-env come last, so that an operator's choice wins.
  for (const auto& [name, value] : server->containment.environment) environment[name] = value;
  return environment;
}

namespace {

// Whether a process is left in the cgroup; when that cannot be read, taken as yes.
bool cgroup_populated(const JobCgroup& cgroup) {
  char text[256];
  ssize_t n = pread(cgroup.events.get(), text, sizeof text - 1, 0);
  if (n <= 0) return true;
  text[n] = '\0';
  return std::strstr(text, "populated 0") == nullptr;
}

}  // namespace

bool containment_job_start(Server* server, ServerJob* job, int* error) {
  Containment* containment = &server->containment;
  if (containment->mode != ContainmentMode::CGROUP) return true;
  auto cgroup = std::make_unique<JobCgroup>();
  cgroup->path = containment->root + "/job-" + std::to_string(job->connection->number) + "-" +
                 std::to_string(job->id) + "-" + std::to_string(++containment->counter);
  if (mkdir(cgroup->path.c_str(), 0755) != 0) return (*error = errno), false;
  cgroup->procs.reset(open((cgroup->path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  cgroup->kill.reset(open((cgroup->path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  cgroup->directory.reset(open(cgroup->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  cgroup->events.reset(open((cgroup->path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (cgroup->procs.get() < 0 || cgroup->kill.get() < 0 || cgroup->directory.get() < 0 ||
      cgroup->events.get() < 0) {
    *error = errno;
    rmdir(cgroup->path.c_str());
    return false;
  }
  job->cgroup = std::move(cgroup);
  return true;
}

void containment_end_processes(Server* server, ServerJob* job, pid_t leader) {
  if (job->cgroup) {
    if (!cgroup_populated(*job->cgroup)) return;  // nothing left to end
    job->cgroup->killed = true;
    if (write(job->cgroup->kill.get(), "1", 1) != 1)
      server_log("cannot kill the processes of " + job->cgroup->path + ": " + std::strerror(errno));
    return;
  }
  if (server->containment.mode == ContainmentMode::SUBREAPER) kill_escaped(server, leader);
}

void containment_job_end(Server* server, ServerJob* job) {
  containment_end_processes(server, job, -1);
  if (!job->cgroup) return;
  std::string path = job->cgroup->path;
  job->cgroup.reset();
  if (remove_cgroup(path)) return;
  server->containment.dying.push_back(path);
  arm_retry(server);
}

void containment_collect(Server* server) {
  if (server->containment.mode == ContainmentMode::SUBREAPER) {
    // The quick way first: an ended child quorld did not start is collected at once. A child
    // of its own that ended stops the quick way, which cannot look past it.
    for (;;) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      if (server->pids.count(info.si_pid) != 0 || info.si_pid == server->containment.keeper) break;
      waitpid(info.si_pid, nullptr, WNOHANG);
    }
    collect_adopted(server);
    return;
  }
  remove_dying(&server->containment);
}

void containment_stop(Server* server) {
  Containment* containment = &server->containment;
  if (containment->timer.flags & STREAM_REGISTERED) stream_close(&containment->timer);
  containment->timer_armed = false;
  if (containment->mode == ContainmentMode::SUBREAPER) {
    for (int round = 0; round < EXIT_WAIT_ROUNDS; ++round) {
      kill_escaped(server, -1);
      collect_adopted(server);
      bool left = false;
      for (const ProcessEntry& entry : list_processes()) left = left || is_adopted(server, entry);
      if (!left) break;
      usleep(10000);
    }
    return;
  }
  for (int round = 0; round < EXIT_WAIT_ROUNDS; ++round) {
    remove_dying(containment);
    if (containment->dying.empty() && remove_cgroup(containment->root)) break;
    usleep(10000);
  }
  // The keeper kills whatever is left and goes.
  containment->keeper_pipe.reset();
  if (containment->keeper > 0) {
    while (waitpid(containment->keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    containment->keeper = -1;
  }
}

namespace {

// Cleared once the kernel refuses clone3 into a cgroup (older than 5.7, or a seccomp filter):
// every later spawn then moves itself, as it always could.
bool g_clone_into_cgroup = true;

bool refused_by_kernel(int error) {
  return error == ENOSYS || error == EINVAL || error == E2BIG || error == EPERM;
}

// Starts spawn_child(shared) on `stack` directly in the cgroup of `cgroup_fd`, sharing quorld's
// memory until it execs, as clone() does. Moving a process between cgroups waits for the
// kernel's read-copy-update grace period, a millisecond or more on a busy machine, each time a
// command starts; a child born in its cgroup does not. clone() has no cgroup argument and
// glibc has no clone3 wrapper, so the child's start on its own stack is written out here.
// Returns the child's number, or -1 with errno set (ENOSYS where this is not written).
pid_t clone_into_cgroup(int cgroup_fd, void* stack, SpawnShared* shared) {
#if defined(__x86_64__)
  clone_args args{};
  args.flags = CLONE_VM | CLONE_VFORK | CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<uint64_t>(stack);
  args.stack_size = SPAWN_STACK_SIZE;
  args.cgroup = static_cast<uint64_t>(cgroup_fd);
  int (*entry)(void*) = spawn_child;
  long result = 0;
  register long entry_register asm("r12") = reinterpret_cast<long>(entry);
  register long shared_register asm("r13") = reinterpret_cast<long>(shared);
  // The child starts at the instruction after the syscall with a zero result, on its own stack
  // (which the kernel leaves 16-byte aligned), and never comes back: spawn_child execs or exits.
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov $60, %%eax\n\t"  // exit
      "syscall\n\t"
      "hlt\n"
      "1:"
      : "=a"(result)
      : "0"(long{SYS_clone3}), "D"(&args), "S"(sizeof args), "r"(entry_register),
        "r"(shared_register)
      : "rcx", "r11", "memory");
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<pid_t>(result);
#else
  (void)cgroup_fd;
  (void)stack;
  (void)shared;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

pid_t spawn_contained(const SpawnRequest& request, int* error) {
  void* stack = mmap(nullptr, SPAWN_STACK_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return (*error = errno), -1;
  SpawnShared shared{&request, getpid(), 0, false};
  // No signal may reach the child while it shares quorld's memory.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = -1;
  int clone_error = 0;
  if (request.cgroup_fd >= 0 && g_clone_into_cgroup) {
    shared.born_in_cgroup = true;
    pid = clone_into_cgroup(request.cgroup_fd, stack, &shared);
    clone_error = errno;
    if (pid < 0 && refused_by_kernel(clone_error)) {
      g_clone_into_cgroup = false;
      shared.born_in_cgroup = false;
    }
  }
  if (!shared.born_in_cgroup) {
    pid = clone(spawn_child, static_cast<char*>(stack) + SPAWN_STACK_SIZE,
                CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
    clone_error = errno;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, SPAWN_STACK_SIZE);
  if (pid < 0) return (*error = clone_error), -1;
  if (shared.error != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *error = shared.error;
    return -1;
  }
  return pid;
}

}  // namespace quorl
