// What a job's processes get and how they end with it. Every process a job starts ends when
// its command's record goes, when the job ends, when its connection drops and when quorld stops;
// also when quorld itself is killed. Where the machine offers cgroup v2 with cgroup.kill, each
// job's processes live in a cgroup of their own below quorld's, and a keeper process kills them
// all should quorld die; elsewhere quorld is a subreaper, adopts what a job leaves behind and
// kills it. Each command's process group leader is killed by the kernel when quorld dies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/descriptor.h"
#include "runtime/event_loop.h"
#include "server/server_options.h"

namespace quorl {

struct Server;
struct ServerJob;

/// How the processes of jobs are kept together.
enum class ContainmentMode : uint8_t {
  CGROUP,     // a cgroup per job below quorld's own
  SUBREAPER,  // process groups, and quorld adopts and ends what escapes them
};

/// The directory a job's TMPDIR names, made in its work area.
inline constexpr const char* JOB_TMP_DIR = ".quorld-tmp";

/// The cgroup of one job.
struct JobCgroup {
  std::string path;
  UniqueFd procs;  // cgroup.procs: where a new process not born in the cgroup moves itself
  UniqueFd kill;   // cgroup.kill
  UniqueFd directory;  // the cgroup itself, which a new process can be started in
  UniqueFd events;     // cgroup.events: whether any process is left in it
  // Once killed, a cgroup takes new processes only by moving them in: some kernels kill a
  // process started straight into a cgroup that cgroup.kill has been written to before.
  bool killed = false;
};

/// quorld's containment of jobs, made at start-up.
struct Containment {
  ContainmentMode mode = ContainmentMode::SUBREAPER;
  std::string why_not_cgroup;  // the reason for SUBREAPER, for the verbose start-up line
  std::string root;            // CGROUP: quorld's cgroup of job cgroups
  pid_t keeper = -1;           // CGROUP: ends the root's processes when quorld goes
  UniqueFd keeper_pipe;        // its end of the pipe the keeper waits on
  uint64_t counter = 0;
  std::vector<std::string> dying;  // job cgroups killed, removed once empty
  Stream timer;                    // retries the removal of dying cgroups
  bool timer_armed = false;
  int64_t retry_ns = 0;
  // PATH, HOME, USER, LANG and the variables of --pass-env, as every job starts with them.
  std::vector<std::pair<std::string, std::string>> environment;
};

/// Chooses the mode, sweeps job cgroups of quorlds that are gone, makes quorld's cgroup and
/// starts its keeper, and notes the start environment. Runs before any thread starts. False
/// with `*error` only when the start environment cannot be made; a missing cgroup v2 only
/// selects SUBREAPER.
[[nodiscard]] bool containment_start(Server* server, std::string* error);

/// The environment a job starts with: the start environment and TMPDIR at `tmp_dir`.
std::map<std::string, std::string> job_start_environment(const Server* server,
                                                         const std::string& tmp_dir);

/// Makes the job's cgroup (CGROUP mode). False with `*error` set when it cannot be made.
[[nodiscard]] bool containment_job_start(Server* server, ServerJob* job, int* error);

/// Ends every process of `job` (its command's leader `leader` if it still runs, or -1): the
/// job's cgroup is killed, or, without one, the processes below the leader and those quorld
/// adopted are.
void containment_end_processes(Server* server, ServerJob* job, pid_t leader);

/// Ends the job's processes and removes its cgroup (once empty).
void containment_job_end(Server* server, ServerJob* job);

/// Collects adopted processes that ended (SUBREAPER) and removes emptied cgroups; called
/// when a child ended.
void containment_collect(Server* server);

/// At quorld's exit: waits a bounded time for killed processes to go, removes the cgroups,
/// lets the keeper go.
void containment_stop(Server* server);

/// What a command is started with.
struct SpawnRequest {
  const char* executable = nullptr;
  char* const* argv = nullptr;
  char* const* shell_argv = nullptr;  // for an executable without "#!": /bin/sh and argv
  char* const* env = nullptr;
  int directory_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int cgroup_procs_fd = -1;  // -1: no cgroup
  int cgroup_fd = -1;        // the cgroup's directory, to start the child in it
};

/// Starts a command in its own process group, killed by the kernel should quorld die, in its
/// job's cgroup before it runs anything, with /dev/null as standard input and the signal mask
/// and dispositions of a fresh process. Returns the process number, or -1 with `*error` set.
pid_t spawn_contained(const SpawnRequest& request, int* error);

}  // namespace quorl
