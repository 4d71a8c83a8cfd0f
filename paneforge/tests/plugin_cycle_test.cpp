// The engine brought up and torn down again and again through its life-cycle exports while the
// render thread issues events: no engine thread outlives the PFFinalize of its engine.
//
// CI runs a few cycles; PF_CYCLES=300 runs the soak by hand (several copies at once, under the
// asan preset as well).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "export_engine.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/eventually.h"
#include "testsupport/sim_root.h"
#include "thread_list.h"
#include "virelith/support/text.h"
#include "w32/ctl/display.h"
#include "w32/ctl/process.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/thread.h"

namespace pf = paneforge;

namespace {

std::atomic<int> g_messages{0};
std::atomic<int> g_progress{0};
void CountMessage(Message) { ++g_messages; }
void CountProgress(int32_t) { ++g_progress; }

std::string NameOf(w32::DWORD tid) {
  w32::HANDLE h = w32::OpenThread(w32::THREAD_QUERY_INFORMATION, 0, tid);
  if (!h) return "?";
  w32::LPWSTR text = nullptr;
  std::string name = "?";
  if (w32::GetThreadDescription(h, &text) == w32::S_OK && text) {
    name = pf::WideToUtf8(std::u16string(text));
    w32::LocalFree(text);
  }
  w32::CloseHandle(h);
  return name;
}

int Cycles() {
  const char* asked = std::getenv("PF_CYCLES");
  return std::max(asked ? std::atoi(asked) : 12, 1);
}

}  // namespace

TEST(EngineCycles, InitPostFinalizeWithTheRenderThreadRunningLeavesNoEngineThread) {
  testsupport::ScopedSimRoot root;
  w32::ctl::display::Reset();
  w32::ctl::display::SeedLaptop();
  const w32::DWORD app = exporttest::StartAppWithWindows(8);
  exporttest::EngineParts parts;
  parts.vd->configured = true;
  parts.vd->rect = {0, 0, 2880, 1800};
  pf::SetComponentFactory(exporttest::Factory(parts));
  spdlog::set_level(spdlog::level::warn);

  std::atomic<bool> stop{false};
  std::atomic<int> renders{0};
  std::thread render([&] {
    auto event = RurGetRenderEventFunc();
    while (!stop.load()) {
      event(0);
      RurProcessCaptureSessions();
      ++renders;
    }
  });

  ASSERT_TRUE(testsupport::Eventually([&] { return renders.load() > 0; }));
  // The stand-in's own threads (its process reaper) start on first use: a first cycle runs before
  // the threads are counted.
  std::set<w32::DWORD> base;
  const int cycles = Cycles() + 1;
  for (int c = 0; c < cycles; ++c) {
    PaneforgeParams p = PaneforgeParamsDefaults();
    p.initInput = false;
    p.initDesktopMonitors = false;
    p.asyncInit = c % 2 == 1;  // every other second phase runs on the init thread
    p.messageCallback = &CountMessage;
    p.asyncEvents = &CountProgress;
    ASSERT_TRUE(PFInitialize("", &p)) << "cycle " << c;
    ASSERT_TRUE(RurPostGlassesInitialization()) << "cycle " << c;
    // A list start from the client while the second phase may still run, as RurWindowManagerInitialize.
    RurWindowManagerInitialize();
    if (c % 3 == 0) {
      // Some cycles run until the window list has reported.
      const int seen = g_messages.load();
      EXPECT_TRUE(testsupport::Eventually([&] { return g_messages.load() > seen; })) << "cycle " << c;
    }
    PFFinalize();
    ASSERT_FALSE(pf::HasEngine());
    // Once PFFinalize is back, no thread of that engine runs.
    if (c == 0) {
      base = testsupport::ThreadsOfThisProcess();
      continue;
    }
    std::string extra;
    for (w32::DWORD t : testsupport::ThreadsOfThisProcess())
      if (!base.count(t)) extra += " '" + NameOf(t) + "'";
    EXPECT_TRUE(extra.empty()) << "cycle " << c << ": threads left:" << extra;
    if (HasFailure()) break;
  }
  stop = true;
  render.join();
  EXPECT_GT(renders.load(), 0);
  pf::SetComponentFactory(pf::ProductComponents());
  w32::ctl::PseudoProcesses::end(app);
  w32::ctl::display::Reset();
}
