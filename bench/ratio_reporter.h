// Runs the registered benchmarks and prints, after the usual table, each named pair's time
// ratio: ours over the tool a user would pick instead.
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
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time_of(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

/// Runs the benchmarks and prints "ratio ours/theirs: r" for each (ours, theirs) pair.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [ours, theirs] : pairs) {
    double a = reporter.time_of(ours), b = reporter.time_of(theirs);
    if (a > 0 && b > 0) std::printf("ratio %s / %s: %.2f\n", ours.c_str(), theirs.c_str(), a / b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorl::bench
