// One touchpad report on the listener thread: parsing two reports of a device that spreads four
// contacts over them, the merge, and both recognisers with the axis filter. Beside it, as the
// baseline of the same run, a plain copy of the same report bytes; "x_copy" is the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "input/touchpad_listener.h"
#include "input/touchpad_recognizer.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/hid.h"

namespace {

namespace hid = w32::ctl::hid;

struct Setup {
  hid::Device device = hid::PrecisionTouchpad(2);
  paneforge::TouchpadDeviceCache cache;
  std::vector<std::vector<std::uint8_t>> frames[2];  // two positions, two reports each
  Setup() {
    cache.Initialize(hid::AddDevice(device));
    for (int k = 0; k < 2; ++k) {
      int dx = k * 5;
      frames[k] = {hid::TouchReport(device, 4, {{1, 100 + dx, 100}, {2, 200 + dx, 100}}),
                   hid::TouchReport(device, 0, {{3, 300 + dx, 100}, {4, 400 + dx, 100}})};
    }
  }
};

double CopyNsPerFrame(const Setup& s) {
  std::vector<std::uint8_t> sink(2 * s.frames[0][0].size());
  constexpr int kRounds = 200000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    const auto& f = s.frames[i & 1];
    std::memcpy(sink.data(), f[0].data(), f[0].size());
    std::memcpy(sink.data() + f[0].size(), f[1].data(), f[1].size());
    benchmark::DoNotOptimize(sink.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_TouchpadReportCopy(benchmark::State& state) {
  testsupport::ScopedSimRoot root;
  Setup s;
  std::vector<std::uint8_t> sink(2 * s.frames[0][0].size());
  int i = 0;
  for (auto _ : state) {
    const auto& f = s.frames[i++ & 1];
    std::memcpy(sink.data(), f[0].data(), f[0].size());
    std::memcpy(sink.data() + f[0].size(), f[1].data(), f[1].size());
    benchmark::DoNotOptimize(sink.data());
    benchmark::ClobberMemory();
  }
  hid::ClearDevices();
}
BENCHMARK(BM_TouchpadReportCopy);

void BM_TouchpadParseAndRecognise(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  testsupport::ScopedSimRoot root;
  Setup s;
  paneforge::MultiFingerGestureRecognizer multi;
  paneforge::BasicGestureRecognizer basic;
  paneforge::AxisLockFilter filter;
  std::size_t events = 0;
  filter.SetOutput([&](const paneforge::GestureEvent&) { ++events; });
  multi.SetOutput([&](const paneforge::GestureEvent& e) { filter.Process(e); });
  basic.SetOutput([&](const paneforge::GestureEvent& e) { filter.Process(e); });
  paneforge::TouchpadReportCallback deliver = [&](const paneforge::TouchpadReport& r) {
    multi.Update(r);
    basic.Update(r);
  };
  const double copyNs = CopyNsPerFrame(s);
  int i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& report : s.frames[i++ & 1]) {
      paneforge::TouchpadReport r;
      if (paneforge::ParseHidReport(s.cache, report.data(), static_cast<std::uint32_t>(report.size()), r))
        paneforge::MergeReport(s.cache, r, deliver);
    }
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(state.iterations());
  state.counters["x_copy"] = copyNs > 0 ? ns / copyNs : 0;
  benchmark::DoNotOptimize(events);
  hid::ClearDevices();
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_TouchpadParseAndRecognise);

}  // namespace
