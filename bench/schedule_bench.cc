// Finding that nothing needs to be done: quorl on a script of 100 000 jobs (QUORL_BENCH_JOBS
// sets another count) over 200 000 up-to-date files, against ninja's no-op build of the same graph. Groups of 100 jobs: 90
// compile jobs in chains of 10 (each reads its source, the group's shared header and the
// previous output of its chain), and 10 link jobs that each read 9 compile outputs (a fan-in);
// every job reads the group's header (a fan-out). Each job makes one file.
//
// The same count again as jobs with commands: chains of 10 jobs, one directory per chain, each
// job `cp <inputs> <outputs>` (a command with two path parameters) copying the file before it
// in its chain to the next (11 files a chain), against ninja's no-op with a `cp $in $out` rule.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ratio_reporter.h"

extern char** environ;

namespace {

constexpr int JOBS_PER_GROUP = 100;

// 100 000 jobs; QUORL_BENCH_JOBS sets another count (rounded down to whole groups, at least
// one), for a quick look while iterating or the large run at a million.
int group_count() {
  static const int count = [] {
    const char* text = std::getenv("QUORL_BENCH_JOBS");
    const int jobs = text != nullptr ? std::atoi(text) : 0;
    return jobs >= JOBS_PER_GROUP ? jobs / JOBS_PER_GROUP : jobs > 0 ? 1 : 1000;
  }();
  return count;
}
constexpr int COMPILES_PER_GROUP = 90;
constexpr int CHAIN = 10;

std::string source(int group, int k) { return "src/g" + std::to_string(group) + "/s" + std::to_string(k) + ".c"; }
std::string output(int group, int k) { return "obj/g" + std::to_string(group) + "/o" + std::to_string(k) + ".o"; }

// The inputs of job k of a group.
std::vector<std::string> inputs_of(int group, int k) {
  std::vector<std::string> inputs = {source(group, k)};
  if (k != 0) inputs.push_back(source(group, 0));  // the group's header
  if (k < COMPILES_PER_GROUP) {
    if (k % CHAIN != 0) inputs.push_back(output(group, k - 1));
  } else {
    const int first = (k - COMPILES_PER_GROUP) * 9;
    for (int i = first; i < first + 9; ++i) inputs.push_back(output(group, i));
  }
  return inputs;
}

// The tree as far as it is made: a benchmark that fails half-way removes it too.
std::string made_root;

[[noreturn]] void give_up() {
  if (!made_root.empty() && std::getenv("QUORL_BENCH_KEEP") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(made_root, ignored);
  }
  std::exit(1);
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  give_up();
}

void write_text(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) fail(path.c_str());
  std::fclose(file);
}

void touch(const std::string& path, time_t seconds) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail(path.c_str());
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (futimens(fd, times) != 0) fail("futimens");
  close(fd);
}

// Writes the files, build.txt and build.ninja of the tree in `root`.
void write_tree(const std::string& root) {
  std::string script;
  std::string ninja = "rule r\n  command = :\n  generator = 1\n";
  std::string main_project = "project main\n    build\n";
  for (int g = 0; g < group_count(); ++g) {
    std::filesystem::create_directories(root + "/src/g" + std::to_string(g));
    std::filesystem::create_directories(root + "/obj/g" + std::to_string(g));
    for (int k = 0; k < JOBS_PER_GROUP; ++k) {
      touch(root + "/" + source(g, k), 1000);
      touch(root + "/" + output(g, k), 2000);
      const std::string job_name = "j" + std::to_string(g) + "_" + std::to_string(k);
      script += "job " + job_name + "\n    machine\n        localhost\n    inputs\n";
      ninja += "build " + output(g, k) + ": r";
      for (const std::string& input : inputs_of(g, k)) {
        script += "        " + input + "\n";
        ninja += " " + input;
      }
      script += "    outputs\n        " + output(g, k) + "\n";
      ninja += "\n";
      main_project += "        " + job_name + "\n";
    }
  }
  write_text(root + "/build.txt", script + main_project);
  write_text(root + "/build.ninja", ninja);
}

std::string chain_file(int chain, int k) {
  return "cmd/c" + std::to_string(chain) + "/f" + std::to_string(k);
}

// Writes the tree of jobs with commands: commands.txt and commands.ninja in `root`.
void write_command_tree(const std::string& root) {
  std::string script;
  std::string ninja = "rule cp\n  command = cp $in $out\n  generator = 1\n";
  std::string main_project = "project main\n    build\n";
  const int chains = group_count() * JOBS_PER_GROUP / CHAIN;
  for (int c = 0; c < chains; ++c) {
    std::filesystem::create_directories(root + "/cmd/c" + std::to_string(c));
    touch(root + "/" + chain_file(c, 0), 1000);
    for (int k = 0; k < CHAIN; ++k) {
      touch(root + "/" + chain_file(c, k + 1), 1001 + k);
      const std::string job_name = "c" + std::to_string(c) + "_" + std::to_string(k);
      script += "job " + job_name + "\n    machine\n        localhost\n    inputs\n        " +
                chain_file(c, k) + "\n    outputs\n        " + chain_file(c, k + 1) +
                "\n    command break on error\n        cp\n            <inputs>\n"
                "            <outputs>\n";
      ninja += "build " + chain_file(c, k + 1) + ": cp " + chain_file(c, k) + "\n";
      main_project += "        " + job_name + "\n";
    }
  }
  write_text(root + "/commands.txt", script + main_project);
  write_text(root + "/commands.ninja", ninja);
}

// Makes the tree once per process; returns the directory. The texts are built in a child
// process: a program started through vfork, as posix_spawn does, takes the peak memory of this
// one as the start of its own, so this process has to stay small for the peaks to be the tools'.
const std::string& tree() {
  static const std::string directory = [] {
    char name[] = "/tmp/quorl-schedule-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) fail("mkdtemp");
    const std::string root = name;
    made_root = root;
    const pid_t writer = fork();
    if (writer < 0) fail("fork");
    if (writer == 0) {
      write_tree(root);
      write_command_tree(root);
      std::fflush(nullptr);
      _exit(0);
    }
    int status = 0;
    if (waitpid(writer, &status, 0) != writer) fail("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fputs("the tree could not be written\n", stderr);
      give_up();
    }
    return root;
  }();
  return directory;
}

std::string quorl_binary() {
  if (const char* given = std::getenv("QUORL_BINARY")) return given;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../src/main/quorl").string();
}

struct ChildRun {
  double seconds;
  double cpu_seconds;  // user and system time of all its threads
  long peak_rss_kib;
  std::string out;
};

// Runs `argv` in the tree with its standard output in a file; times it and reads its peak RSS.
ChildRun run(const std::vector<std::string>& argv) {
  const std::string out_path = tree() + "/.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, tree().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ); error != 0) {
    errno = error;  // posix_spawn hands its error back instead
    fail(args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) fail("wait4");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string out;
  if (FILE* file = std::fopen(out_path.c_str(), "rb")) {
    char buffer[256];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, count);
    std::fclose(file);
  }
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss, out};
}

void expect_output(benchmark::State& state, const ChildRun& result, const char* text) {
  if (result.out.find(text) == std::string::npos) state.SkipWithError(("unexpected output: " + result.out).c_str());
}

// quorl finding every output of `script` made.
void quorl_no_op(benchmark::State& state, const char* script) {
  const std::vector<std::string> argv = {quorl_binary(), "--automated", script};
  long rss = 0;
  double cpu = 0;
  for (auto _ : state) {
    const ChildRun result = run(argv);
    cpu += result.cpu_seconds;
    expect_output(state, result, "All output is already made");
    state.SetIterationTime(result.seconds);
    rss = result.peak_rss_kib;
  }
  state.counters["jobs"] = group_count() * JOBS_PER_GROUP;
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024;
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

// ninja's no-op build of `file`.
void ninja_no_op(benchmark::State& state, const char* file) {
  const std::vector<std::string> argv = {"/usr/bin/ninja", "-f", file};
  long rss = 0;
  double cpu = 0;
  for (auto _ : state) {
    const ChildRun result = run(argv);
    cpu += result.cpu_seconds;
    expect_output(state, result, "no work to do");
    state.SetIterationTime(result.seconds);
    rss = result.peak_rss_kib;
  }
  state.counters["edges"] = group_count() * JOBS_PER_GROUP;
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024;
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_quorl_all_output_made(benchmark::State& state) { quorl_no_op(state, "build.txt"); }
void BM_ninja_no_op(benchmark::State& state) { ninja_no_op(state, "build.ninja"); }
void BM_quorl_commands_all_output_made(benchmark::State& state) {
  quorl_no_op(state, "commands.txt");
}
void BM_ninja_commands_no_op(benchmark::State& state) { ninja_no_op(state, "commands.ninja"); }
BENCHMARK(BM_quorl_all_output_made)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ninja_no_op)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_quorl_commands_all_output_made)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_ninja_commands_no_op)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  tree();
  const int status = quorl::bench::run_with_ratios(
      argc, argv,
      {{"BM_quorl_all_output_made/iterations:5/manual_time",
        "BM_ninja_no_op/iterations:5/manual_time"},
       {"BM_quorl_commands_all_output_made/iterations:5/manual_time",
        "BM_ninja_commands_no_op/iterations:5/manual_time"}});
  // QUORL_BENCH_KEEP leaves the tree for profiling; its path is printed.
  if (std::getenv("QUORL_BENCH_KEEP") != nullptr) {
    std::printf("tree kept in %s\n", tree().c_str());
  } else {
    std::filesystem::remove_all(tree());
  }
  return status;
}
