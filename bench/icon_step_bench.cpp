// The render event's icon step (every capturable window checked for an uploaded icon, under the
// window-list lock) for 50, 200 and 500 windows with none and ten icons pending, beside a plain walk
// over a map of the same size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window.h"
#include "windows/window_manager.h"

namespace {

class QuietHost : public paneforge::WindowManagerHost {
 public:
  void Send(const Message&) override {}
  paneforge::VirtualDisplayInfo VirtualDisplay() override { return {{0, 0, 1920, 1200}, true, 60}; }
  nlohmann::json EngineJson() override { return nlohmann::json::object(); }
  bool SetFocusedWindowId(std::int32_t) override { return false; }
};

void BM_IconStep(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  testsupport::ScopedSimRoot root;
  w32::ctl::display::Reset();
  w32::ctl::display::SeedLaptop();
  w32::DWORD pid = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\many.exe");
  for (int i = 0; i < state.range(0); ++i) {
    w32::ctl::SeededWindow w;
    w.className = u"BenchWindow";
    w.title = u"Window";
    w.rect = w32::RECT{10 + i % 100, 10 + i % 80, 610 + i % 100, 410 + i % 80};
    w32::ctl::SeededWindows::seed(pid, w);
  }
  auto manager = std::make_unique<paneforge::WindowManager>(std::make_unique<QuietHost>(), false);
  manager->Initialize(u"", false, false, true);
  manager->RunPass();
  std::vector<std::shared_ptr<paneforge::Window>> pending;
  manager->ForEachWindow([&](const std::shared_ptr<paneforge::Window>& w) {
    if (pending.size() < static_cast<std::size_t>(state.range(1))) pending.push_back(w);
  });
  for (auto _ : state) {
    for (auto& w : pending) w->SetIconPending();
    manager->CopyUploadedIcons();
  }
  pending.clear();
  manager.reset();
  w32::ctl::PseudoProcesses::end(pid);
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_IconStep)->ArgsProduct({{50, 200, 500}, {0, 10}})->Unit(benchmark::kMicrosecond);

// The baseline: the same number of entries, one flag each, under one lock.
struct Entry {
  std::atomic<bool> flag{false};
};

void BM_PlainMapWalk(benchmark::State& state) {
  std::unordered_map<std::int32_t, std::shared_ptr<Entry>> map;
  for (std::int32_t i = 0; i < state.range(0); ++i) map[i] = std::make_shared<Entry>();
  std::mutex lock;
  for (auto _ : state) {
    std::lock_guard lk(lock);
    for (auto& [id, e] : map) benchmark::DoNotOptimize(e->flag.exchange(false));
  }
}
BENCHMARK(BM_PlainMapWalk)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
