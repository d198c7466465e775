// The console reporter of the benches that print a ratio of two benchmarks: it
// reports as usual and keeps each benchmark's real time per iteration by name.
#ifndef BENCH_BENCH_REPORTER_H_
#define BENCH_BENCH_REPORTER_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) m_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of the named benchmark, 0 when it did not run.
  double Get(const std::string& name) const {
    auto it = m_ns.find(name);
    return it == m_ns.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> m_ns;
};

#endif  // BENCH_BENCH_REPORTER_H_
