// PFFinalize from a client that holds its own lock, while each other kind of client callback, on
// the engine's thread that raises it, waits for that lock: the message callback on the window-list
// thread, the progress callback on the init thread, the power suspend callback on the listener
// thread, the key callback on the hooks thread, the mouse callback on the raw-input thread and the
// touchpad gesture callback on the listener thread. PFFinalize returns within its 2 s budget
// (and the teardown after it), the engine comes up again while the callback still waits, and
// each callback ends once the client lets go.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client_lock.h"
#include "input/input_dispatcher.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "w32/ctl/hid.h"
#include "w32/ctl/input.h"
#include "w32/ctl/power.h"
#include "w32/input.h"

namespace pf = paneforge;
namespace hid = w32::ctl::hid;
using namespace clientlock;

namespace {

void OnMessage(Message) { g_client.Take(); }
void OnProgress(int32_t code) {
  if (code == PF_ASYNC_INIT_THREAD_RUNNING) g_client.Take();
}
void OnPower() { g_client.Take(); }
void OnKey(pf::AcquiredKeyEvent) { g_client.Take(); }
void OnMouse(pf::AcquiredMouseEvent) { g_client.Take(); }
void OnGesture(PFTouchpadGestureEvent) { g_client.Take(); }

class CallbacksWithTheClientsLock : public Engine {
 protected:
  void TearDown() override {
    Engine::TearDown();
    w32::ctl::power::Reset();
    hid::ClearDevices();
  }
};

struct Case {
  const char* name;
  const char* callback;  // as PFFinalize names it
  // Adjusts the parameters; true when the callback is raised during PFInitialize's own run, so
  // the client holds its lock across PFInitialize too.
  std::function<bool(PaneforgeParams&)> adjust;
  // Makes the engine raise the callback once it is up (on a thread of the test's, which the
  // platform may hold while the callback runs).
  std::function<void()> raise;
};

TEST_F(CallbacksWithTheClientsLock, PFFinalizeReturnsWhileEachKindOfCallbackWaitsForTheCaller) {
  hid::ClearDevices();
  hid::Device touchpad = hid::PrecisionTouchpad(5);
  const w32::HANDLE pad = hid::AddDevice(touchpad);
  const std::vector<Case> cases = {
      {"message callback on the window-list thread", "message",
       [](PaneforgeParams& p) {
         p.messageCallback = &OnMessage;
         return true;
       },
       nullptr},
      {"progress callback on the init thread", "progress",
       [](PaneforgeParams& p) {
         p.initWindowManager = false;
         p.startWindowListThread = false;
         p.asyncInit = true;
         p.asyncEvents = &OnProgress;
         return true;
       },
       nullptr},
      {"power suspend callback on the listener thread", "power suspend",
       [](PaneforgeParams& p) {
         p.initPower = true;
         PFSetPowerSuspendCallback(&OnPower);
         return false;
       },
       [] {
         EXPECT_TRUE(testsupport::Eventually([] { return w32::ctl::power::ActiveSuspendResumeRegistrations() == 1u; }));
         w32::ctl::power::Suspend();
       }},
      {"key callback on the hooks thread", "key",
       [](PaneforgeParams& p) {
         p.initInput = true;
         p.keyCallback = reinterpret_cast<PFInputCallback>(&OnKey);
         return false;
       },
       [] { w32::ctl::input::UserKey('E', 0x12, true); }},
      {"mouse callback on the raw-input thread", "mouse",
       [](PaneforgeParams& p) {
         p.initInput = true;
         p.mouseCallback = reinterpret_cast<PFInputCallback>(&OnMouse);
         return false;
       },
       [] {
         w32::RAWMOUSE press{};
         press.usButtonFlags = 0x1;  // left button down: forwarded at once
         w32::ctl::input::UserMouse(press);
       }},
      {"touchpad gesture callback on the listener thread", "touchpad gesture",
       [](PaneforgeParams&) { return false; },
       [&] {
         EXPECT_TRUE(PFStartTouchpadGestureListener(&OnGesture));
         for (int x : {300, 270, 240}) {
           std::vector<hid::Contact> contacts = {{1, x, 100}, {2, x + 100, 100}, {3, x + 200, 100}};
           hid::Send(pad, {hid::TouchReport(touchpad, 3, contacts)});
         }
       }},
  };
  const int rounds = Rounds(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    testsupport::LogCapture logs;
    for (int r = 0; r < rounds && !HasFailure(); ++r) {
      PaneforgeParams p = exporttest::LightParams();
      p.initWindowManager = true;
      p.startWindowListThread = true;
      const bool duringInit = c.adjust(p);
      if (duringInit) g_client.Hold();
      const int before = g_client.entered.load();
      ASSERT_TRUE(PFInitialize("", &p)) << "round " << r;
      std::thread raiser;
      if (!duringInit) {
        g_client.Hold();
        raiser = std::thread(c.raise);
      }
      EXPECT_TRUE(testsupport::Eventually([&] { return g_client.entered.load() > before; })) << "round " << r;
      calls.Add(Timed([] { PFFinalize(); }));
      EXPECT_FALSE(pf::HasEngine());
      if (r == 0) {
        // The engine comes up again, and goes, while that callback still waits.
        PaneforgeParams again = exporttest::LightParams();
        again.initWindowManager = true;
        again.startWindowListThread = true;
        c.adjust(again);
        EXPECT_TRUE(PFInitialize("", &again));
        PFFinalize();
        EXPECT_FALSE(pf::HasEngine());
      }
      g_client.Release();
      if (raiser.joinable()) raiser.join();
      EXPECT_TRUE(testsupport::Eventually([] { return g_client.AllReturned(); })) << "round " << r;
      EXPECT_TRUE(logs.containsSubstring(std::string("[error] PFFinalize: the client's ") + c.callback +
                                         " callback on \""))
          << logs.dump();
      logs.clear();
      PFSetPowerSuspendCallback(nullptr);
    }
    calls.Print(std::string("PFFinalize, ") + c.name, 2.5);
    EXPECT_EQ(g_client.gaveUp.load(), 0);
    EXPECT_LT(calls.Longest(), 10.0);
  }
}

}  // namespace
