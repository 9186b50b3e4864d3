// Runs the registered benchmarks and prints, after the usual table, each named pair's time
// ratio (and peak memory and processor time ratios, where both report "peak_rss_MiB" and
// "cpu_s" counters): ours over the tool
// a user would pick instead.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorl::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto peak = run.counters.find("peak_rss_MiB");
      if (peak != run.counters.end()) peaks_[run.benchmark_name()] = peak->second.value;
      auto cpu = run.counters.find("cpu_s");
      if (cpu != run.counters.end()) cpus_[run.benchmark_name()] = cpu->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time_of(const std::string& name) const { return value_of(times_, name); }
  double peak_of(const std::string& name) const { return value_of(peaks_, name); }
  double cpu_of(const std::string& name) const { return value_of(cpus_, name); }

 private:
  static double value_of(const std::map<std::string, double>& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? 0 : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> peaks_;
  std::map<std::string, double> cpus_;
};

/// Runs the benchmarks and prints "ratio ours/theirs: r" for each (ours, theirs) pair, and
/// "peak memory ratio ours/theirs: r" and "cpu ratio ours/theirs: r" where both report them.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, theirs] : pairs) {
    double a = reporter.time_of(ours), b = reporter.time_of(theirs);
    if (a > 0 && b > 0) std::printf("ratio %s / %s: %.2f\n", ours.c_str(), theirs.c_str(), a / b);
    a = reporter.peak_of(ours);
    b = reporter.peak_of(theirs);
    if (a > 0 && b > 0) {
      std::printf("peak memory ratio %s / %s: %.2f\n", ours.c_str(), theirs.c_str(), a / b);
    }
    a = reporter.cpu_of(ours);
    b = reporter.cpu_of(theirs);
    if (a > 0 && b > 0) std::printf("cpu ratio %s / %s: %.2f\n", ours.c_str(), theirs.c_str(), a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorl::bench
