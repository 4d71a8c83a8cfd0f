// One window-list pass (enumeration, access checks, sort, add-or-update walk, removals) over
// 50 to 2000 windows of other programs; the time should grow linearly. Beside it, the stand-in
// calls a pass makes for those windows issued bare, so the engine's own share is the difference.
#include <benchmark/benchmark.h>

#include "w32/display.h"
#include "w32/dwm.h"
#include "w32/window.h"
#include "window_bench_world.h"

namespace {

void BM_WindowListPass(benchmark::State& state) {
  bench::WindowWorld world(state.range(0));
  world.manager->RunPass();  // adds every window; the measured passes update them
  for (auto _ : state) world.manager->RunPass();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WindowListPass)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

w32::BOOL Collect(w32::HWND h, w32::LPARAM p) {
  reinterpret_cast<std::vector<w32::HWND>*>(p)->push_back(h);
  return w32::TRUE;
}

// The baseline: enumeration, then per window the look-ups an update pass needs (liveness and
// visibility, owner process, monitor and its rectangles, geometry, styles, cloaking).
void BM_WindowListBareCalls(benchmark::State& state) {
  bench::WindowWorld world(state.range(0));
  std::vector<w32::HWND> hs;
  for (auto _ : state) {
    hs.clear();
    w32::EnumWindows(Collect, reinterpret_cast<w32::LPARAM>(&hs));
    for (w32::HWND h : hs) {
      benchmark::DoNotOptimize(w32::IsWindow(h));
      benchmark::DoNotOptimize(w32::IsWindowVisible(h));
      w32::DWORD pid = 0;
      benchmark::DoNotOptimize(w32::GetWindowThreadProcessId(h, &pid));
      w32::HMONITOR mon = w32::MonitorFromWindow(h, w32::MONITOR_DEFAULTTONEAREST);
      w32::MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      benchmark::DoNotOptimize(w32::GetMonitorInfoA(mon, &mi));
      w32::RECT r{};
      benchmark::DoNotOptimize(w32::GetWindowRect(h, &r));
      benchmark::DoNotOptimize(w32::GetWindowLongPtrA(h, w32::GWL_STYLE));
      benchmark::DoNotOptimize(w32::GetWindowLongPtrA(h, w32::GWL_EXSTYLE));
      w32::DWORD cloaked = 0;
      benchmark::DoNotOptimize(w32::DwmGetWindowAttribute(h, w32::DWMWA_CLOAKED, &cloaked, sizeof cloaked));
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WindowListBareCalls)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Seeding N windows through the control side: one table write, linear in N.
void BM_SeedWindows(benchmark::State& state) {
  for (auto _ : state) bench::WindowWorld world(state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SeedWindows)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
