// PFFinalize and UnityPluginUnload called from inside a client callback: refused there with an
// error naming the export, the session goes on, and PFFinalize from the client's own thread then
// finalises as usual. Every kind of callback, each at the point the engine raises it.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "export_engine.h"
#include "input/input_dispatcher.h"
#include "input/touchpad_gestures.h"
#include "kernel/plugin_state.h"
#include "paneforge/paneforge.h"
#include "plugin/instance.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/power.h"
#include "w32/ctl/process.h"
#include "w32/ctl/window.h"

namespace pf = paneforge;

namespace {

constexpr const char* kFinalizeRefused =
    "[error] [PFFinalize] called from inside a client callback: ignored, the session goes on";
constexpr const char* kUnloadRefused =
    "[error] [UnityPluginUnload] called from inside a client callback: ignored, the session goes on";

// What the callbacks saw: how often they tried to end the session, on which threads, and
// whether the engine was still there once the two exports had returned.
struct Attempts {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::atomic<int> count{0};
  std::atomic<int> engineGone{0};
  std::atomic<bool> enumerationDone{false};
  std::atomic<int> lastCode{-1};

  void Clear() {
    std::lock_guard lk(mutex);
    threads.clear();
    count = 0;
    engineGone = 0;
    enumerationDone = false;
    lastCode = -1;
  }
  bool AnyOn(std::thread::id t) {
    std::lock_guard lk(mutex);
    return std::find(threads.begin(), threads.end(), t) != threads.end();
  }
  bool AnyOff(std::thread::id t) {
    std::lock_guard lk(mutex);
    return std::any_of(threads.begin(), threads.end(), [&](std::thread::id x) { return x != t; });
  }
};
Attempts g_attempts;

// The client's mistake: ending the session from inside a callback.
void EndTheSession() {
  PFFinalize();
  UnityPluginUnload();
  if (!pf::HasEngine()) ++g_attempts.engineGone;
  {
    std::lock_guard lk(g_attempts.mutex);
    g_attempts.threads.push_back(std::this_thread::get_id());
  }
  ++g_attempts.count;
}

void OnMessage(Message m) {
  EndTheSession();
  if (m.kind == PF_MSG_INIT_ENUMERATION_DONE) g_attempts.enumerationDone = true;
}
void OnProgress(int32_t code) {
  EndTheSession();
  g_attempts.lastCode = code;
}
void OnWindow(int32_t) { EndTheSession(); }
void OnSize(int32_t, int32_t, int32_t) { EndTheSession(); }
void OnPower() { EndTheSession(); }
void OnKey(pf::AcquiredKeyEvent) { EndTheSession(); }
void OnMouse(pf::AcquiredMouseEvent) { EndTheSession(); }
void OnGesture(PFTouchpadGestureEvent) { EndTheSession(); }

class FinalizeFromCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    g_attempts.Clear();
    w32::ctl::power::Reset();
    w32::ctl::display::Reset();
    w32::ctl::display::SeedLaptop();
    parts_.vd->configured = true;
    parts_.vd->rect = {0, 0, 2880, 1800};
    pf::SetComponentFactory(exporttest::Factory(parts_));
  }
  void TearDown() override {
    PFFinalize();
    pf::GetClientCallbacks().ClearAll();
    pf::SetComponentFactory(pf::ProductComponents());
    w32::ctl::display::Reset();
    w32::ctl::power::Reset();
  }
  // The refusals were logged, the engine outlived every attempt and is ready; PFFinalize from
  // this thread then ends it.
  void ExpectRefusedThenFinalizedHere(const std::string& what) {
    EXPECT_GT(g_attempts.count.load(), 0) << what;
    EXPECT_EQ(g_attempts.engineGone.load(), 0) << what;
    EXPECT_TRUE(logs_.containsSubstring(kFinalizeRefused)) << what;
    EXPECT_TRUE(logs_.containsSubstring(kUnloadRefused)) << what;
    EXPECT_FALSE(logs_.containsSubstring("PFFinalize started")) << what;
    {
      pf::EngineRef engine = pf::AcquireEngine();
      ASSERT_TRUE(engine) << what;
      EXPECT_TRUE(testsupport::Eventually([&] { return engine->IsInitialized(); })) << what;
    }
    PFFinalize();
    EXPECT_FALSE(pf::HasEngine()) << what;
    EXPECT_TRUE(logs_.containsSubstring("[debug] PFFinalize ended")) << what;
  }

  testsupport::ScopedSimRoot root_;
  exporttest::EngineParts parts_;
  testsupport::LogCapture logs_{std::string(), testsupport::LogCapture::kDefaultPattern, spdlog::level::debug};
};

// The three threads the client saw crash or hang: the window-list thread's messages, the
// progress codes on the client's own thread inside PFInitialize, and those on the init thread.
TEST_F(FinalizeFromCallback, MessagesAndProgressRefuseItOnEveryThreadAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    std::function<void(PaneforgeParams&)> adjust;
    // Whether the attempts ran on the client's thread, on an engine thread, or both.
    bool onClientThread, onEngineThread;
  };
  const w32::DWORD app = exporttest::StartAppWithWindows(8);
  const std::vector<Case> cases = {
      {"message callback on the window-list thread",
       [](PaneforgeParams& p) {
         p.initWindowManager = true;
         p.startWindowListThread = true;
         p.messageCallback = &OnMessage;
       },
       false, true},
      {"progress callback inside PFInitialize", [](PaneforgeParams& p) { p.asyncEvents = &OnProgress; }, true,
       false},
      {"progress callback on the init thread",
       [](PaneforgeParams& p) {
         p.asyncInit = true;
         p.asyncEvents = &OnProgress;
       },
       true, true},
  };
  const auto me = std::this_thread::get_id();
  for (const auto& c : cases) {
    g_attempts.Clear();
    logs_.clear();
    PaneforgeParams p = exporttest::LightParams();
    c.adjust(p);
    ASSERT_TRUE(PFInitialize("", &p)) << c.name;
    if (p.messageCallback) {
      // Messages go on after the first refusal, up to the end of the first enumeration.
      EXPECT_TRUE(testsupport::Eventually([] { return g_attempts.enumerationDone.load(); })) << c.name;
    } else {
      EXPECT_TRUE(testsupport::Eventually([] { return g_attempts.lastCode.load() == PF_ASYNC_INIT_COMPLETE; }))
          << c.name;
    }
    EXPECT_EQ(g_attempts.AnyOn(me), c.onClientThread) << c.name;
    EXPECT_EQ(g_attempts.AnyOff(me), c.onEngineThread) << c.name;
    ExpectRefusedThenFinalizedHere(c.name);
    if (HasFailure()) break;
  }
  w32::ctl::PseudoProcesses::end(app);
}

// The other callbacks, each raised where the engine raises it, on a thread of its own: capture,
// power (the listener thread), input and touchpad gestures.
TEST_F(FinalizeFromCallback, EveryOtherCallbackRefusesItWhereTheEngineRaisesIt) {
  PaneforgeParams p = exporttest::LightParams();
  p.initPower = true;
  ASSERT_TRUE(PFInitialize("", &p));
  // The power listener is registered before the first suspend comes.
  ASSERT_TRUE(testsupport::Eventually([] { return w32::ctl::power::ActiveSuspendResumeRegistrations() == 1u; }));
  auto& cb = pf::GetClientCallbacks();
  cb.frameCaptured.Set(&OnWindow);
  cb.frameCopied.Set(&OnWindow);
  cb.captureStalled.Set(&OnWindow);
  cb.frameSizeChanged.Set(&OnSize);
  PFSetPowerSuspendCallback(&OnPower);
  PFSetPowerResumeCallback(&OnPower);
  auto key = pf::KeyCallbackOf(reinterpret_cast<PFInputCallback>(&OnKey));
  auto mouse = pf::MouseCallbackOf(reinterpret_cast<PFInputCallback>(&OnMouse));
  pf::TouchpadGesturePipeline gestures;
  gestures.Start(&OnGesture);

  auto onThread = [](std::function<void()> raise) { return [raise] { std::thread(raise).join(); }; };
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"frame captured", onThread([&] { cb.frameCaptured.Invoke(1); })},
      {"frame copied", onThread([&] { cb.frameCopied.Invoke(1); })},
      {"frame size changed", onThread([&] { cb.frameSizeChanged.Invoke(1, 2, 3); })},
      {"capture stalled", onThread([&] { cb.captureStalled.Invoke(1); })},
      {"power suspend", [] { w32::ctl::power::Suspend(); }},
      {"power resume", [] { w32::ctl::power::Resume({w32::PBT_APMRESUMESUSPEND}); }},
      {"key", onThread([&] { key(pf::AcquiredKeyEvent{}); })},
      {"mouse", onThread([&] { mouse(pf::AcquiredMouseEvent{}); })},
      {"touchpad gesture", onThread([&] { gestures.ForwardToInterop(pf::GestureEvent{}); })},
  };
  for (const auto& [name, raise] : cases) {
    const int before = g_attempts.count.load();
    logs_.clear();
    raise();
    EXPECT_TRUE(testsupport::Eventually([&] { return g_attempts.count.load() > before; })) << name;
    EXPECT_EQ(g_attempts.engineGone.load(), 0) << name;
    EXPECT_TRUE(logs_.containsSubstring(kFinalizeRefused)) << name;
    EXPECT_TRUE(logs_.containsSubstring(kUnloadRefused)) << name;
    EXPECT_FALSE(logs_.containsSubstring("PFFinalize started")) << name;
  }
  gestures.Stop();
  ExpectRefusedThenFinalizedHere("after every kind");
}

}  // namespace
