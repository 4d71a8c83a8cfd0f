// One window-list pass (enumeration, access checks, sort, add-or-update walk, removals) over
// 50 to 2000 windows of other programs; the time should grow linearly. Beside it, the stand-in
// calls a pass makes for those windows issued bare, so the engine's own share is the difference.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "w32/display.h"
#include "w32/dwm.h"
#include "w32/window.h"
#include "window_bench_world.h"

namespace {

void BM_WindowListPass(benchmark::State& state) {
  bench::WindowWorld world(state.range(0));
  world.AddAll();  // the measured passes update them
  world.Settle();
  for (auto _ : state) world.manager->RunPass();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WindowListPass)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The growth per window from 500 to 2000 windows, from rounds that alternate the two sizes (a
// fresh world each, about the same time at each), so a neighbour that slows the machine for a
// while slows both sizes of a round rather than the one that ran then. Counters: microseconds
// per window at each size over all rounds; "growth", the median of the rounds' ratios (a round
// a burst of load hit counts as one of eight); "growth_of_totals", the ratio of the sums.
void BM_WindowListPassGrowth(benchmark::State& state) {
  constexpr std::int64_t kSmall = 500, kLarge = 2000;
  double perWindow[2] = {0, 0};  // seconds per window, summed over rounds
  std::vector<double> ratios;
  for (auto _ : state) {
    double round[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const std::int64_t size = k == 0 ? kSmall : kLarge;
      const std::int64_t passes = 100 * kLarge / size;
      state.PauseTiming();
      auto world = std::make_unique<bench::WindowWorld>(size);
      world->AddAll();
      world->Settle();
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      for (std::int64_t i = 0; i < passes; ++i) world->manager->RunPass();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      round[k] = took.count() / static_cast<double>(passes * size);
      perWindow[k] += round[k];
      state.PauseTiming();
      world.reset();
      state.ResumeTiming();
    }
    ratios.push_back(round[1] / round[0]);
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  const double rounds = static_cast<double>(state.iterations());
  state.counters["us_per_window_500"] = perWindow[0] / rounds * 1e6;
  state.counters["us_per_window_2000"] = perWindow[1] / rounds * 1e6;
  state.counters["growth"] = n == 0 ? 0.0 : n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters["growth_of_totals"] = perWindow[1] / perWindow[0];
}
BENCHMARK(BM_WindowListPassGrowth)->Iterations(8)->Unit(benchmark::kMillisecond);

w32::BOOL Collect(w32::HWND h, w32::LPARAM p) {
  reinterpret_cast<std::vector<w32::HWND>*>(p)->push_back(h);
  return w32::TRUE;
}

// The baseline: the stand-in calls one update pass makes, issued bare in the same order: the
// handle list's two enumerations and per window liveness, visibility, owner process, owner
// window and monitor; the z-order's enumeration with its visibility checks; and per window the
// title read (liveness, length, text) and the state's look-ups (liveness, visibility, monitor,
// geometry, styles, cloaking, placement). The monitor's rectangles are read once per pass, as
// the pass keeps them.
void BM_WindowListBareCalls(benchmark::State& state) {
  bench::WindowWorld world(state.range(0));
  std::vector<w32::HWND> hs, order, children;
  std::u16string title;
  for (auto _ : state) {
    hs.clear();
    order.clear();
    children.clear();
    w32::EnumWindows(Collect, reinterpret_cast<w32::LPARAM>(&hs));
    w32::EnumChildWindows(w32::GetDesktopWindow(), Collect, reinterpret_cast<w32::LPARAM>(&children));
    for (w32::HWND h : hs) {
      benchmark::DoNotOptimize(w32::IsWindow(h));
      benchmark::DoNotOptimize(w32::IsWindowVisible(h));
      w32::DWORD pid = 0;
      benchmark::DoNotOptimize(w32::GetWindowThreadProcessId(h, &pid));
      benchmark::DoNotOptimize(w32::GetWindow(h, w32::GW_OWNER));
      benchmark::DoNotOptimize(w32::MonitorFromWindow(h, w32::MONITOR_DEFAULTTONEAREST));
    }
    w32::EnumWindows(Collect, reinterpret_cast<w32::LPARAM>(&order));
    for (w32::HWND h : order) benchmark::DoNotOptimize(w32::IsWindowVisible(h) && w32::IsWindow(h));
    w32::MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    benchmark::DoNotOptimize(w32::GetMonitorInfoA(w32::MonitorFromWindow(hs.front(), w32::MONITOR_DEFAULTTONEAREST), &mi));
    for (w32::HWND h : hs) {
      benchmark::DoNotOptimize(w32::IsWindow(h));
      w32::DWORD_PTR length = 0;
      w32::SendMessageTimeoutW(h, w32::WM_GETTEXTLENGTH, 0, 0, w32::SMTO_ABORTIFHUNG | w32::SMTO_BLOCK, 100, &length);
      title.assign(static_cast<std::size_t>(length) + 1, u'\0');
      w32::DWORD_PTR copied = 0;
      w32::SendMessageTimeoutW(h, w32::WM_GETTEXT, static_cast<w32::WPARAM>(length + 1),
                               reinterpret_cast<w32::LPARAM>(title.data()), w32::SMTO_ABORTIFHUNG | w32::SMTO_BLOCK, 100,
                               &copied);
      benchmark::DoNotOptimize(title.data());
      benchmark::DoNotOptimize(w32::IsWindow(h));
      benchmark::DoNotOptimize(w32::IsWindowVisible(h));
      benchmark::DoNotOptimize(w32::MonitorFromWindow(h, w32::MONITOR_DEFAULTTONULL));
      w32::RECT r{}, c{};
      benchmark::DoNotOptimize(w32::GetWindowRect(h, &r));
      benchmark::DoNotOptimize(w32::GetClientRect(h, &c));
      benchmark::DoNotOptimize(w32::GetWindowLongPtrA(h, w32::GWL_STYLE));
      benchmark::DoNotOptimize(w32::GetWindowLongPtrA(h, w32::GWL_EXSTYLE));
      w32::DWORD cloaked = 0;
      benchmark::DoNotOptimize(w32::DwmGetWindowAttribute(h, w32::DWMWA_CLOAKED, &cloaked, sizeof cloaked));
      w32::WINDOWPLACEMENT wp{};
      wp.length = sizeof wp;
      benchmark::DoNotOptimize(w32::GetWindowPlacement(h, &wp));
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
