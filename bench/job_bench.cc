// Jobs through quorl and quorld on loopback, beside the same work done the way a user would
// without them: a command that sleeps 2 s and one that sleeps 12 s against running `sleep`
// here (the goal: within 50 ms of it), and 200 MiB across 2000 files sent to the machine and
// fetched back against `tar | gzip` through a loopback TCP connection both ways.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "text_tree.h"

namespace quorl::bench {
namespace {

constexpr int FILE_COUNT = 2000;

/// Starts `argv` with `in` and `out` as its standard input and output (-1: /dev/null) in
/// `cwd`; returns its process id.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int in = -1,
            int out = -1) {
  // In the parent this returns the child's id, or -1 if fork fails. The child never returns from
  // here.
  pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(in >= 0 ? in : null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(null, 2);
  // A failed chdir or exec ends the child with status 127, which callers see as a nonzero status.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  // Retries until waitpid succeeds. A child that did not exit normally, such as one killed by a
  // signal, reports 128.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  return wait_for(spawn(argv, cwd));
}

/// One quorld on a free loopback port for the whole run.
struct Machine {
  pid_t pid = -1;
  int port = 0;
  std::string base;  // a temporary directory for scripts and trees
};

Machine& machine() {
  // quorld is started once, on first use, and shared by every benchmark that follows.
  static Machine m = [] {
    Machine made;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/job-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    made.base = pattern;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    // quorld's standard output is the pipe, so its first line can be read here.
    made.pid = spawn({QUORLD_BINARY, "--listen", "127.0.0.1:0"}, "", -1, pipe_fds[1]);
    // Closing the parent's copy of the write end lets read see end of file if quorld exits without
    // printing a newline.
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(pipe_fds[0]);
    made.port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
    if (made.port == 0) std::abort();
    return made;
  }();
  return m;
}

// Set only by benchmarks that use the machine, so main stops quorld and removes its directory only
// when one was started.
bool machine_started = false;

// The machine block that every script opens with, pointing at the port quorld reported.
std::string machine_header() {
  return "machine m\n    path list\n        qn://127.0.0.1:" + std::to_string(machine().port) +
         "\n";
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void BM_SleepLocal(benchmark::State& state) {
  for (auto _ : state) {
    if (run({"sleep", std::to_string(state.range(0))}) != 0) state.SkipWithError("sleep failed");
  }
}

void BM_SleepThroughQuorl(benchmark::State& state) {
  machine_started = true;
  const std::string dir = machine().base + "/sleep";
  (void)run({"mkdir", "-p", dir});
  // The script is written once, before timing; each iteration only runs quorl on it.
  write_file(dir + "/build.txt", machine_header() +
                                     "job main\n    machine\n        m\n"
                                     "    command break on error\n        sleep\n            " +
                                     std::to_string(state.range(0)) + "\n");
  for (auto _ : state) {
    if (run({QUORL_BINARY, "--automated", "build.txt"}, dir) != 0)
      state.SkipWithError("quorl failed");
  }
}

std::vector<std::string>& tree() {
  // Built once and shared by both transfer benchmarks; an empty list means the tree could not be
  // made.
  static std::vector<std::string> files = [] {
    (void)run({"mkdir", "-p", machine().base + "/tree"});
    return make_text_tree(machine().base + "/tree/src", FILE_COUNT);
  }();
  return files;
}

void BM_TransferThroughQuorl(benchmark::State& state) {
  machine_started = true;
  const std::string dir = machine().base + "/tree";
  if (tree().empty()) {
    state.SkipWithError("cannot make the tree");
    return;
  }
  // Every file is listed as an input under src/ and as an output under out/, and the job's command
  // copies src to out.
  std::string script = machine_header() + "job main\n    machine\n        m\n    inputs\n";
  for (const std::string& file : tree()) script += "        src/" + file + "\n";
  script += "    outputs\n";
  for (const std::string& file : tree()) script += "        out/" + file + "\n";
  script +=
      "    command break on error\n        cp\n            -r\n            src\n            out\n";
  write_file(dir + "/build.txt", script);
  for (auto _ : state) {
    // out is removed, untimed, before each run: if out already existed, cp -r src out would copy
    // into out/src instead.
    state.PauseTiming();
    (void)run({"rm", "-rf", dir + "/out"});
    state.ResumeTiming();
    if (run({QUORL_BINARY, "--automated", "build.txt"}, dir) != 0)
      state.SkipWithError("quorl failed");
  }
}

// `tar | gzip` from `from` into a loopback TCP connection, `gzip -dc | tar -x` out of it into `to`.
bool tar_over_tcp(const std::string& from, const std::string& to) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding the zeroed address's port 0 lets the kernel choose a port, and getsockname then reads
  // the chosen port back.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  const int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connect completes before accept is called because the listen backlog queues the connection.
  if (connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const int receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  (void)run({"mkdir", "-p", to});
  // tar runs in from and archives src, so the tree lands as to/src. The second hop therefore reads
  // there/src and writes back/src.
  pid_t send_pid = spawn({"sh", "-c", "tar -cf - src | gzip -6"}, from, -1, sender);
  pid_t receive_pid = spawn({"sh", "-c", "gzip -dc | tar -xf -"}, to, receiver, -1);
  // The parent must drop its copies of both sockets; otherwise the receiving gzip would never see
  // end of file after the sending side exits.
  close(sender);
  close(receiver);
  return wait_for(send_pid) == 0 && wait_for(receive_pid) == 0;
}

void BM_TransferTarGzipTcp(benchmark::State& state) {
  machine_started = true;
  const std::string dir = machine().base + "/tree";
  if (tree().empty()) {
    state.SkipWithError("cannot make the tree");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)run({"rm", "-rf", dir + "/there", dir + "/back"});
    state.ResumeTiming();
    // To the machine and back again, as the job's inputs and outputs travel.
    if (!tar_over_tcp(dir, dir + "/there") || !tar_over_tcp(dir + "/there", dir + "/back")) {
      state.SkipWithError("tar over tcp failed");
    }
  }
}

BENCHMARK(BM_SleepLocal)
    ->Arg(2)
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SleepThroughQuorl)
    ->Arg(2)
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TransferThroughQuorl)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransferTarGzipTcp)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorl::bench

int main(int argc, char** argv) {
  using quorl::bench::machine;
  // The pair names carry the suffixes that the Arg, Iterations and UseRealTime options add at
  // registration.
  int status = quorl::bench::run_with_ratios(
      argc, argv,
      {{"BM_SleepThroughQuorl/2/iterations:1/real_time", "BM_SleepLocal/2/iterations:1/real_time"},
       {"BM_SleepThroughQuorl/12/iterations:1/real_time",
        "BM_SleepLocal/12/iterations:1/real_time"},
       {"BM_TransferThroughQuorl/iterations:2/real_time",
        "BM_TransferTarGzipTcp/iterations:2/real_time"}});
  if (quorl::bench::machine_started) {
    // quorld is stopped with SIGTERM and reaped before its directory is removed.
    kill(machine().pid, SIGTERM);
    quorl::bench::wait_for(machine().pid);
    (void)quorl::bench::run({"rm", "-rf", machine().base});
  }
  return status;
}
