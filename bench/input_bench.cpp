// The cost the input road adds per event: the keyboard hook procedure against calling the client's
// callback directly, and the driver worker's handling of one record (walk, handler, status word,
// completion signal) against a plain copy of the record's 288 bytes. Each benchmark measures its
// baseline in the same run and reports the ratio as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "input/driver_proxy.h"
#include "input/input_dispatch_adaptor.h"
#include "input_filter_endpoint.h"
#include "input_test_host.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/window.h"
#include "bench_ratio.h"

namespace pf = paneforge;
using namespace w32;

namespace {

using bench::ReportRatio;

volatile std::uint32_t gSink = 0;
void TrivialKey(pf::AcquiredKeyEvent e) { gSink = gSink + e.keyCode; }
void TrivialMouse(pf::AcquiredMouseEvent e) { gSink = gSink + static_cast<std::uint32_t>(e.deltaX); }

void BM_KeyboardHookProcedure(benchmark::State& state) {
  testsupport::ScopedSimRoot root;
  ctl::display::SeedLaptop();
  inputtest::TestHost host;
  pf::InputDispatchAdaptor adaptor(host);
  adaptor.Initialize(2, 3, pf::MouseCallback(&TrivialMouse), pf::KeyCallback(&TrivialKey));
  KBDLLHOOKSTRUCT key{};
  key.vkCode = 'A';
  key.scanCode = 0x1E;
  auto hook = [&] {
    benchmark::DoNotOptimize(
        pf::InputDispatchAdaptor::KeyboardHook(HC_ACTION, WM_KEYDOWN, reinterpret_cast<LPARAM>(&key)));
  };
  for (auto _ : state) hook();
  void (*direct)(pf::AcquiredKeyEvent) = &TrivialKey;
  pf::AcquiredKeyEvent event{};
  event.keyCode = 'A';
  ReportRatio(
      state, hook,
      [&] {
        benchmark::DoNotOptimize(event);
        direct(event);
      },
      "directCallbackNs", 100000, {"hookNs", "ratioToDirectCallback"});
}
BENCHMARK(BM_KeyboardHookProcedure);

void BM_DriverRecordHandling(benchmark::State& state) {
  testsupport::ScopedSimRoot root;
  ctl::display::SeedLaptop();
  testsupport::InputFilterEndpoint endpoint(64);
  inputtest::TestHost host;
  host.secure = std::make_shared<inputtest::FixedMonitor>();
  pf::DriverProxy proxy(host);
  proxy.Initialize(1, 1, pf::KeyCallback(&TrivialKey), pf::MouseCallback(&TrivialMouse));
  for (std::size_t i = 0; i < endpoint.Slots(); ++i) endpoint.Put(i, testsupport::InputFilterEndpoint::Key(0x1E, 0));
  // One record per walk: the slot under the read position is filled again, the walk handles it
  // and stops at the next slot, which holds an answered record.
  auto handleOne = [&] {
    endpoint.SetStatus(proxy.ReadOffset() / sizeof(pf::RedirectionRecord), pf::kRecordKeyboard);
    proxy.WalkQueue();
  };
  for (auto _ : state) handleOne();
  pf::RedirectionRecord from = testsupport::InputFilterEndpoint::Key(0x1E, 0), to{};
  ReportRatio(
      state, handleOne,
      [&] {
        benchmark::DoNotOptimize(&from);
        std::memcpy(&to, &from, sizeof to);
        benchmark::ClobberMemory();
      },
      "copy288Ns", 100000, {"recordNs", "ratioToCopy"});
}
BENCHMARK(BM_DriverRecordHandling);

}  // namespace
