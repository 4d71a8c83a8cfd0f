// Two exports the client may call every frame: the GPU load served from its 200 ms cache and an
// export behind the initialised-engine guard (RurGetRealDesktop). Each reports "x_plain", its time
// over a plain function returning the same value, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include <spdlog/spdlog.h>

#include "export_engine.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/pdh.h"
#include "windows/window_manager.h"

namespace {

[[gnu::noinline]] double PlainDouble(double v) {
  benchmark::ClobberMemory();
  return v;
}
[[gnu::noinline]] std::int32_t PlainInt(std::int32_t v) {
  benchmark::ClobberMemory();
  return v;
}

template <class Fn>
double NsPerCall(Fn&& fn) {
  constexpr int kRounds = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(fn());
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

// An initialised engine with a GPU counter and a window manager over the seeded laptop panel.
struct Engine {
  testsupport::ScopedSimRoot root;
  exporttest::EngineParts parts;
  Engine() {
    spdlog::set_level(spdlog::level::off);
    w32::ctl::Clock::manual();  // time stands still: every read is a cache hit
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    w32::ctl::Pdh::reset();
    w32::ctl::Pdh::addCounter("GPU Engine", "Utilization Percentage");
    w32::ctl::Pdh::scriptSamples("GPU Engine", "Utilization Percentage", {{{"pid_1_engtype_3D", 42.0}}});
    parts.vd->configured = true;
    parts.vd->rect = {0, 0, 2880, 1800};
    paneforge::SetComponentFactory(exporttest::Factory(parts));
    PaneforgeParams p = exporttest::LightParams();
    p.initWindowManager = true;
    PFInitialize("", &p);
    auto engine = paneforge::AcquireEngine();
    std::dynamic_pointer_cast<paneforge::WindowManager>(engine->GetWindowManager())->RunPass();
  }
  ~Engine() {
    PFFinalize();
    paneforge::SetComponentFactory(paneforge::ProductComponents());
    w32::ctl::Clock::real();
    spdlog::set_level(spdlog::level::info);
  }
};

void BM_GpuUtilizationCached(benchmark::State& state) {
  Engine engine;
  const double value = RurGetGPUUtilization();
  const double plainNs = NsPerCall([&] { return PlainDouble(value); });
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(RurGetGPUUtilization());
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["x_plain"] = plainNs > 0 ? ns / plainNs : 0;
}
BENCHMARK(BM_GpuUtilizationCached);

void BM_RealDesktopGuarded(benchmark::State& state) {
  Engine engine;
  const std::int32_t id = RurGetRealDesktop();
  const double plainNs = NsPerCall([&] { return PlainInt(id); });
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(RurGetRealDesktop());
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["x_plain"] = plainNs > 0 ? ns / plainNs : 0;
}
BENCHMARK(BM_RealDesktopGuarded);

}  // namespace
