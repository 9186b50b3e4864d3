// Reading a large script: 100 000 projects, each building the one before it, against the
// floor of touching every byte once (`wc -l` on the same file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/block_pool.h"
#include "script_timers.h"
#include "script/script.h"
#include "script/script_parser.h"
#include "text/segmented_path.h"

extern char** environ;

namespace quorl {
namespace {

constexpr int PROJECTS = 100000;

// Writes the script once per process; returns its path.
const std::string& script_path() {
  static const std::string path = [] {
    char name[] = "/tmp/quorl-bench-XXXXXX";
    const int fd = mkstemp(name);
    std::string text;
    for (int i = 0; i < PROJECTS; ++i) {
      text += "# project number " + std::to_string(i) + "\n";
      text += "project p" + std::to_string(i) + "\n";
      if (i > 0) text += "    build\n        p" + std::to_string(i - 1) + "\n";
      text += "    tests\n\n";
    }
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::perror("writing the benchmark script");
      std::exit(1);
    }
    close(fd);
    return std::string(name);
  }();
  return path;
}

// Each iteration reads the script with quorl's reader and counts its lines with wc; the
// reported time is the reader's, and ratio is reader time over wc time.
void BM_ReadScriptAgainstWc(benchmark::State& state) {
  const std::string& path = script_path();
  segment_pool_reset();
  double parse_total = 0;
  double wc_total = 0;
  for (auto _ : state) {
    const double parse = quorl::bench::parse_seconds(path);
    wc_total += quorl::bench::wc_seconds({path});
    parse_total += parse;
    state.SetIterationTime(parse);
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  std::fseek(file, 0, SEEK_END);
  const auto size = static_cast<int64_t>(std::ftell(file));
  std::fclose(file);
  state.SetBytesProcessed(size * state.iterations());
  state.counters["projects"] = PROJECTS;
  state.counters["wc_l_MB/s"] =
      static_cast<double>(size) * static_cast<double>(state.iterations()) / wc_total / 1e6;
  state.counters["ratio_to_wc_l"] = parse_total / wc_total;
}
BENCHMARK(BM_ReadScriptAgainstWc)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace quorl

BENCHMARK_MAIN();
