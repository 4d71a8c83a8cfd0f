// Per-call cost of the per-window exports RurGetWindowRect and RurGetWindowTextureState over an
// initialised engine tracking 500 windows, against a plain look-up in a std::map of the same size
// in the same run: the counter "ratio" is export time / map look-up time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

#include "input_test_host.h"
#include "kernel/components.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "window_bench_world.h"

namespace pf = paneforge;

namespace {

constexpr int kWindows = 500;

class ReadyEventHandler : public pf::DisplayNotificationsComponent {
 public:
  bool Initialize() override { return true; }
  bool ReloadDeferred() const override { return false; }
  void AllowReloadAndReapply() override {}
};

// An initialised engine whose window manager tracks kWindows seeded windows.
class EngineWorld {
 public:
  EngineWorld() {
    spdlog::set_level(spdlog::level::off);
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    auto f = pf::ProductComponents();
    f.virtualDisplay = [](const std::string&, const pf::VirtualDisplayParams&) {
      auto vd = std::make_unique<inputtest::FakeVirtualDisplay>();
      vd->configured = true;
      vd->rect = {0, 0, 2880, 1800};
      return std::unique_ptr<pf::VirtualDisplayComponent>(std::move(vd));
    };
    f.windowsEventHandler = [](pf::EngineHost&) {
      return std::unique_ptr<pf::DisplayNotificationsComponent>(std::make_unique<ReadyEventHandler>());
    };
    f.windowManager = [](pf::EngineHost&, bool) {
      return std::unique_ptr<pf::WindowManagerComponent>(
          std::make_unique<pf::WindowManager>(std::make_unique<bench::QuietHost>(), false));
    };
    pf::SetComponentFactory(f);
    PaneforgeParams p = PaneforgeParamsDefaults();
    p.deferSecondPhase = false;
    p.startWindowListThread = false;
    p.initInput = false;
    p.initDesktopMonitors = false;
    p.initPower = false;
    ok = PFInitialize("", &p);
    pid_ = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\many.exe");
    std::vector<w32::ctl::SeededWindow> seeded;
    for (int i = 0; i < kWindows; ++i) {
      w32::ctl::SeededWindow w;
      w.className = u"BenchWindow";
      w.title = u"Window";
      w.tid = pid_ * 16 + static_cast<w32::DWORD>(i);
      w.rect = w32::RECT{10 + i % 100, 10 + i % 80, 610 + i % 100, 410 + i % 80};
      seeded.push_back(std::move(w));
    }
    auto handles = w32::ctl::SeededWindows::seedAll(pid_, seeded);
    auto engine = pf::AcquireEngine();
    auto* manager = engine ? dynamic_cast<pf::WindowManager*>(engine->GetWindowManager().get()) : nullptr;
    if (!manager) return;
    manager->RunPass();
    for (auto h : handles)
      if (auto w = manager->GetWindowByHwnd(h)) ids.push_back(w->Id());
  }
  ~EngineWorld() {
    PFFinalize();
    pf::SetComponentFactory(pf::ProductComponents());
    w32::ctl::PseudoProcesses::end(pid_);
    spdlog::set_level(spdlog::level::info);
  }
  bool ok = false;
  std::vector<std::int32_t> ids;

 private:
  testsupport::ScopedSimRoot root_;
  w32::DWORD pid_ = 0;
};

// Mean time of one look-up in a map of as many rectangles, by the same ids in the same order.
double MapSeconds(const std::vector<std::int32_t>& ids) {
  std::map<std::int32_t, PFRect> map;
  for (auto id : ids) map[id] = PFRect{id, id, id + 600, id + 400};
  constexpr int kRounds = 2000;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRounds; ++r)
    for (auto id : ids) {
      auto it = map.find(id);
      benchmark::DoNotOptimize(it->second);
    }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         (static_cast<double>(kRounds) * ids.size());
}

template <class Call>
void RunExport(benchmark::State& state, Call call) {
  EngineWorld world;
  if (!world.ok || world.ids.size() != kWindows) {
    state.SkipWithError("the engine did not track the windows");
    return;
  }
  double map = MapSeconds(world.ids);
  std::size_t next = 0;
  std::int64_t calls = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(world.ids[next]));
    next = next + 1 == world.ids.size() ? 0 : next + 1;
    ++calls;
  }
  double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  map = (map + MapSeconds(world.ids)) / 2;  // before and after, under the same machine load
  state.counters["map_ns"] = map * 1e9;
  state.counters["ratio"] = each / map;
}

void BM_RurGetWindowRect(benchmark::State& state) { RunExport(state, [](std::int32_t id) { return RurGetWindowRect(id); }); }
BENCHMARK(BM_RurGetWindowRect)->Unit(benchmark::kNanosecond);

void BM_RurGetWindowTextureState(benchmark::State& state) {
  RunExport(state, [](std::int32_t id) { return RurGetWindowTextureState(id); });
}
BENCHMARK(BM_RurGetWindowTextureState)->Unit(benchmark::kNanosecond);

}  // namespace
