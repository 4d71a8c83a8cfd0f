// One manipulation pass with empty operation queues over 50, 200 and 500 windows of another
// program, against a plain walk over the same copied window list in the same run: the counter
// "ratio" is pass time / walk time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "window_bench_world.h"
#include "windows/window_manipulation.h"

namespace {

// Mean time of one plain walk over the manager's copied window list.
double WalkSeconds(paneforge::WindowManager& manager) {
  constexpr int kRounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    manager.ForEachWindowCopy([](const std::shared_ptr<paneforge::Window>& w) { benchmark::DoNotOptimize(w.get()); });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_ManipulationPass(benchmark::State& state) {
  bench::WindowWorld world(state.range(0));
  auto& manager = world.manager;
  manager->RunPass();  // adds every window
  manager->RunPass();  // they become client windows; the manipulation thread is not started yet
  auto& manipulation = manager->Manipulation();
  double walk = WalkSeconds(*manager);
  auto start = std::chrono::steady_clock::now();
  std::int64_t passes = 0;
  for (auto _ : state) {
    manipulation.ManipulationPass();
    ++passes;
  }
  double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / passes;
  walk = (walk + WalkSeconds(*manager)) / 2;  // before and after, so both see the same machine load
  state.counters["walk_us"] = walk * 1e6;
  state.counters["ratio"] = pass / walk;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ManipulationPass)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace
