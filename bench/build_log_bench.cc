// Generating build_log.xml for 10 000 jobs with 100 lines of output each (ten connections of
// 1 000 jobs), side by side with `xmllint --noout` reading the document that comes out: the
// floor of a tool that only parses what we write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_log_fixture.h"

namespace quorl {
namespace {

using bench_log::check;
using bench_log::CONNECTIONS;
using bench_log::Fixture;
using bench_log::fixture;
using bench_log::generate_seconds;
using bench_log::JOBS_PER_CONNECTION;

double xmllint_seconds(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const char* argv[] = {"xmllint", "--noout", path.c_str(), nullptr};
  pid_t pid = 0;
  check(posix_spawnp(&pid, "xmllint", nullptr, nullptr, const_cast<char**>(argv), environ) == 0,
        "starting xmllint (libxml2-utils)");
  int status = 0;
  waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "xmllint on the build log");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration generates the document and lets xmllint parse it; the reported time is the
// generator's, and the ratio is generator time over xmllint time.
void BM_BuildLogAgainstXmllint(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string document = f.directory + "/build_log.xml";
  double generate_total = 0;
  double xmllint_total = 0;
  for (auto _ : state) {
    const double generate = generate_seconds(&f);
    xmllint_total += xmllint_seconds(document);
    generate_total += generate;
    state.SetIterationTime(generate);
  }
  FILE* file = std::fopen(document.c_str(), "rb");
  std::fseek(file, 0, SEEK_END);
  const auto size = static_cast<double>(std::ftell(file));
  std::fclose(file);
  state.counters["jobs"] = CONNECTIONS * JOBS_PER_CONNECTION;
  state.counters["output_MB"] = static_cast<double>(f.output_bytes) / 1e6;
  state.counters["document_MB"] = size / 1e6;
  state.counters["ratio_to_xmllint"] = generate_total / xmllint_total;
}
BENCHMARK(BM_BuildLogAgainstXmllint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorl

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The connection logs were written through the registry; they and the document go now.
  quorl::temp_files_remove_all();
  std::string directory = quorl::bench_log::fixture().directory;
  std::remove((directory + "/build_log.xml").c_str());
  rmdir(directory.c_str());
  return 0;
}
