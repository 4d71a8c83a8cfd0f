// One window-list pass (enumeration, access checks, sort, add-or-update walk, removals) over
// 50, 200 and 500 windows of other programs; the time should grow linearly.
#include <benchmark/benchmark.h>

#include "window_bench_world.h"

namespace {

void BM_WindowListPass(benchmark::State& state) {
  bench::WindowWorld world(state.range(0));
  world.manager->RunPass();  // adds every window; the measured passes update them
  for (auto _ : state) world.manager->RunPass();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WindowListPass)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
