// Google Benchmark's console report, keeping each benchmark's time per iteration (in
// nanoseconds) for the program's own summary of ratios. CPU time by default: the figures
// stay meaningful on a shared, loaded machine; real time where waiting is what is measured.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tarvik_bench {

enum class Clock { Cpu, Real };

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(Clock clock = Clock::Cpu) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0) continue;
      const double seconds = clock_ == Clock::Cpu ? run.cpu_accumulated_time : run.real_accumulated_time;
      ns[run.benchmark_name()] = seconds * 1e9 / static_cast<double>(run.iterations);
    }
  }

  std::map<std::string, double> ns;

 private:
  Clock clock_;
};

}  // namespace tarvik_bench
