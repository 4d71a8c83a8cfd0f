// One window-list pass (enumeration, access checks, sort, add-or-update walk, removals) over
// 50, 200 and 500 windows of other programs; the time should grow linearly.
#include <benchmark/benchmark.h>

#include <memory>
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

void BM_WindowListPass(benchmark::State& state) {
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
  manager->RunPass();  // adds every window; the measured passes update them
  for (auto _ : state) manager->RunPass();
  state.SetComplexityN(state.range(0));
  manager.reset();
  w32::ctl::PseudoProcesses::end(pid);
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_WindowListPass)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
