// quorl-report reading the build log of 10 000 jobs with 100 lines of output each (the document
// of build_log_bench) and writing its page, side by side with `xmllint --noout` reading the
// same document: time and peak memory of each, as whole processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "build_log_fixture.h"
#include "ratio_reporter.h"

namespace quorl {
namespace {

std::string made_directory;

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "report_bench: %s failed\n", what);
  if (!made_directory.empty()) std::filesystem::remove_all(made_directory);
  std::exit(1);
}

// The document is made in a child process: a program started through vfork, as posix_spawn
// does, takes the peak memory of this process as the start of its own, so this one has to
// stay small for the peaks to be the tools'.
const std::string& document() {
  static const std::string path = [] {
    char name[] = "/tmp/quorl-report-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) give_up("mkdtemp");
    made_directory = name;
    const std::string made = made_directory + "/build_log.xml";
    const pid_t writer = fork();
    if (writer < 0) give_up("fork");
    if (writer == 0) {
      setenv("TMPDIR", made_directory.c_str(), 1);
      bench_log::Fixture& f = bench_log::fixture();
      bench_log::generate_seconds(&f);
      const bool moved = std::rename((f.directory + "/build_log.xml").c_str(), made.c_str()) == 0;
      temp_files_remove_all();
      rmdir(f.directory.c_str());
      std::fflush(nullptr);
      _exit(moved ? 0 : 1);
    }
    int status = 0;
    if (waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      give_up("writing the build log");
    }
    return made;
  }();
  return path;
}

std::string report_binary() {
  if (const char* given = std::getenv("QUORL_REPORT")) return given;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
          "../src/report/quorl-report")
      .string();
}

struct ChildRun {
  double seconds;
  long peak_rss_kib;
};

ChildRun run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) give_up(args[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) give_up("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up(args[0]);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          usage.ru_maxrss};
}

void time_runs(benchmark::State& state, const std::vector<std::string>& argv) {
  long rss = 0;
  for (auto _ : state) {
    const ChildRun result = run(argv);
    state.SetIterationTime(result.seconds);
    rss = std::max(rss, result.peak_rss_kib);
  }
  state.counters["document_MB"] = static_cast<double>(std::filesystem::file_size(document())) / 1e6;
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024;
}

void BM_quorl_report(benchmark::State& state) {
  time_runs(state, {report_binary(), "-o", made_directory + "/report.html", document()});
  state.counters["page_MB"] =
      static_cast<double>(std::filesystem::file_size(made_directory + "/report.html")) / 1e6;
}
BENCHMARK(BM_quorl_report)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_xmllint_noout(benchmark::State& state) {
  time_runs(state, {"xmllint", "--noout", document()});
}
BENCHMARK(BM_xmllint_noout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  quorl::document();
  const int status = quorl::bench::run_with_ratios(
      argc, argv,
      {{"BM_quorl_report/iterations:5/manual_time", "BM_xmllint_noout/iterations:5/manual_time"}});
  std::filesystem::remove_all(quorl::made_directory);
  return status;
}
