// The desktop mirror's frame handler: a 1920 x 1080 frame copied into the swap chain's back buffer
// and presented, against one memcpy of the same 8,294,400 bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "app.h"
#include "testsupport/sim_root.h"
#include "w32/composition.h"
#include "w32/com.h"
#include "w32/ctl/display.h"
#include "w32/ctl/wgc.h"
#include "w32/ctl/window_content.h"
#include "w32/display.h"
#include "w32/window.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr std::size_t kBytes = static_cast<std::size_t>(kW) * kH * 4;

double MemcpySeconds(int rounds) {
  static std::vector<std::uint8_t> src(kBytes, 7), dst(kBytes);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

void BM_OnFrameArrived(benchmark::State& state) {
  testsupport::ScopedSimRoot root;
  w32::ctl::display::SeedLaptop({kW, kH, 60}, 100);
  w32::ctl::Wgc::followContent(false);  // every frame is the bench's own
  w32::RoInitialize(w32::RO_INIT_SINGLETHREADED);
  w32::dispatching::DispatcherQueueController controller;
  w32::dispatching::CreateDispatcherQueueController(
      {sizeof(w32::dispatching::DispatcherQueueOptions), w32::dispatching::DQTYPE_THREAD_CURRENT,
       w32::dispatching::DQTAT_COM_NONE},
      &controller);
  {
    w32::composition::Compositor compositor;
    auto rootVisual = compositor.CreateContainerVisual();
    DesktopApp::App app(rootVisual);
    w32::HMONITOR monitor = w32::MonitorFromPoint({0, 0}, w32::MONITOR_DEFAULTTOPRIMARY);
    app.TryStartCaptureFromMonitorHandle(monitor);
    const auto frame = w32::ctl::WindowContent::makePattern(kW, kH, 3);
    double handler = 0;
    for (auto _ : state) {
      // The frame enters the pool outside the timing; the timed part is the handler alone.
      state.PauseTiming();
      w32::ctl::Wgc::presentMonitor(monitor, {frame});
      w32::MSG msg{};
      bool got = w32::PeekMessageW(&msg, nullptr, 0, 0, w32::PM_REMOVE);
      state.ResumeTiming();
      auto t0 = std::chrono::steady_clock::now();
      if (got) w32::DispatchMessageW(&msg);
      handler += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    app.StopCapture();
    const double memcpySeconds = MemcpySeconds(20);
    state.counters["memcpy_us"] = memcpySeconds * 1e6;
    state.counters["ratio_to_memcpy"] = (handler / static_cast<double>(state.iterations())) / memcpySeconds;
  }
  controller.ShutdownQueueAsync();
  w32::RoUninitialize();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_OnFrameArrived)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> src(kBytes, 7), dst(kBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
