// One touchpad report on the listener thread: parsing two reports of a device that spreads four
// contacts over them, the merge, and both recognisers with the axis filter. Beside it, as the
// baseline of the same run, a plain copy of the same report bytes; "x_copy" is the ratio. And the
// same work beside parsing the reports alone, the two alternating.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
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

// Both recognisers behind the axis filter, as the listener feeds them.
struct Recognisers {
  paneforge::MultiFingerGestureRecognizer multi;
  paneforge::BasicGestureRecognizer basic;
  paneforge::AxisLockFilter filter;
  std::size_t events = 0;
  paneforge::TouchpadReportCallback deliver = [this](const paneforge::TouchpadReport& r) {
    const std::uint64_t now = paneforge::GestureNowUs();
    multi.Update(r, now);
    basic.Update(r, now);
  };
  Recognisers() {
    filter.SetOutput([this](const paneforge::GestureEvent&) { ++events; });
    multi.SetOutput([this](const paneforge::GestureEvent& e) { filter.Process(e); });
    basic.SetOutput([this](const paneforge::GestureEvent& e) { filter.Process(e); });
  }
  Recognisers(const Recognisers&) = delete;
  Recognisers& operator=(const Recognisers&) = delete;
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
  Recognisers recognisers;
  const paneforge::TouchpadReportCallback& deliver = recognisers.deliver;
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
  benchmark::DoNotOptimize(recognisers.events);
  hid::ClearDevices();
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_TouchpadParseAndRecognise);

}  // namespace

// Allocations while counting is on (the benchmark below counts one untimed round).
static std::atomic<bool> gCounting{false};
static std::atomic<std::uint64_t> gAllocations{0};
void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The listener's work per report beside parsing the same reports alone, in alternating rounds of
// 256 positions, each side with the report buffer the listener keeps; "vs_parse" is the ratio,
// "allocs_per_report" what the whole path allocates and "parse_allocs_per_report" what parsing does.
void BM_TouchpadRecognitionBesideParsing(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  testsupport::ScopedSimRoot root;
  Setup s;
  Recognisers recognisers;
  const paneforge::TouchpadReportCallback& deliver = recognisers.deliver;
  paneforge::TouchpadReport& report = s.cache.report;
  paneforge::TouchpadReport parsedOnly;
  std::size_t parsed = 0;
  auto positions = [&](int count, auto&& each) {
    for (int i = 0; i < count; ++i)
      for (const auto& bytes : s.frames[i & 1]) each(bytes);
  };
  auto whole = [&](const std::vector<std::uint8_t>& bytes) {
    if (paneforge::ParseHidReport(s.cache, bytes.data(), static_cast<std::uint32_t>(bytes.size()), report))
      paneforge::MergeReport(s.cache, report, deliver);
  };
  auto alone = [&](const std::vector<std::uint8_t>& bytes) {
    parsed += paneforge::ParseHidReport(s.cache, bytes.data(), static_cast<std::uint32_t>(bytes.size()), parsedOnly);
  };
  // The first positions make the buffers' room; then one round of each side is counted.
  positions(8, whole);
  positions(8, alone);
  auto counted = [&](auto&& side) {
    gAllocations.store(0);
    gCounting.store(true);
    positions(256, side);
    gCounting.store(false);
    return static_cast<double>(gAllocations.load()) / 512;
  };
  state.counters["allocs_per_report"] = counted(whole);
  state.counters["parse_allocs_per_report"] = counted(alone);
  double wholeSeconds = 0, aloneSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    positions(256, whole);
    const auto middle = std::chrono::steady_clock::now();
    positions(256, alone);
    const auto end = std::chrono::steady_clock::now();
    wholeSeconds += std::chrono::duration<double>(middle - start).count();
    aloneSeconds += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["vs_parse"] = wholeSeconds / std::max(aloneSeconds, 1e-12);
  benchmark::DoNotOptimize(recognisers.events);
  benchmark::DoNotOptimize(parsed);
  hid::ClearDevices();
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(BM_TouchpadRecognitionBesideParsing);

}  // namespace
