// One manipulation pass with empty operation queues over 50, 200 and 500 windows of another
// program, against a plain walk over the same copied window list in the same run: the counter
// "ratio" is pass time / walk time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/window.h"
#include "windows/window_manager.h"
#include "windows/window_manipulation.h"

namespace {

class QuietHost : public paneforge::WindowManagerHost {
 public:
  void Send(const Message&) override {}
  paneforge::VirtualDisplayInfo VirtualDisplay() override { return {{0, 0, 2880, 1800}, true, 60}; }
  nlohmann::json EngineJson() override { return nlohmann::json::object(); }
  bool SetFocusedWindowId(std::int32_t) override { return false; }
};

// Mean time of one plain walk over the manager's copied window list.
double WalkSeconds(paneforge::WindowManager& manager) {
  constexpr int kRounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    manager.ForEachWindowCopy([](const std::shared_ptr<paneforge::Window>& w) { benchmark::DoNotOptimize(w.get()); });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_ManipulationPass(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  testsupport::ScopedSimRoot root;
  w32::ctl::display::Reset();
  w32::ctl::display::SeedLaptop();
  w32::DWORD pid = w32::ctl::PseudoProcesses::start(u"C:\\Apps\\many.exe");
  for (int i = 0; i < state.range(0); ++i) {
    w32::ctl::SeededWindow w;
    w.className = u"BenchWindow";
    w.title = u"Window " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
    w.tid = pid * 16 + static_cast<w32::DWORD>(i);
    w.rect = w32::RECT{10 + i % 100, 10 + i % 80, 610 + i % 100, 410 + i % 80};
    w32::ctl::SeededWindows::seed(pid, w);
  }
  auto manager = std::make_unique<paneforge::WindowManager>(std::make_unique<QuietHost>(), false);
  manager->Initialize(u"", false, false, true);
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
  manager.reset();
  w32::ctl::PseudoProcesses::end(pid);
  w32::ctl::Windows::clearCalls();
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_ManipulationPass)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace
