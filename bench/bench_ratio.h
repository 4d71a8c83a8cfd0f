// A measured step beside its baseline, both timed over the same count after the benchmark's own
// loop, reported as counters: the baseline's and the step's nanoseconds per call and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bench {

template <class Fn>
double NanosPerCall(std::int64_t n, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) fn();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(std::max<std::int64_t>(n, 1));
}

struct RatioNames {
  const char* measured = "measuredNs";
  const char* ratio = "ratio";
};

// `least` calls at the minimum, so a step the benchmark ran a few times is still timed over many.
template <class Measured, class Baseline>
void ReportRatio(benchmark::State& state, Measured&& measured, Baseline&& baseline, const char* baselineName,
                 std::int64_t least = 200, RatioNames names = {}) {
  const std::int64_t n = std::max<std::int64_t>(state.iterations(), least);
  const double base = NanosPerCall(n, baseline);
  const double cost = NanosPerCall(n, measured);
  state.counters[baselineName] = base;
  state.counters[names.measured] = cost;
  state.counters[names.ratio] = cost / std::max(base, 0.001);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace bench
