// A client stops a capture (or the touchpad listener) while holding its own lock, and the
// callback running on the engine's thread waits for that lock: the stop returns at once, for
// every capture kind (the GDI session being its thread's last), and the callback still running
// ends once the client lets go, with nothing it or the engine's code after it uses freed.
#include <gtest/gtest.h>

#include <thread>

#include "client_lock.h"
#include "testsupport/eventually.h"
#include "w32/ctl/hid.h"

namespace pf = paneforge;
namespace hid = w32::ctl::hid;
using namespace clientlock;

namespace {

class StopWithTheClientsLock : public Engine {};

// A precision touchpad and the engine started light, for the touchpad listener's stop.
class TouchpadStopWithTheClientsLock : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    if (HasFatalFailure()) return;
    hid::ClearDevices();
    handle_ = hid::AddDevice(device_);
    PaneforgeParams p = exporttest::LightParams();
    ASSERT_TRUE(PFInitialize("", &p));
  }
  void TearDown() override {
    hid::ClearDevices();
    Engine::TearDown();
  }
  // A three-finger swipe begins: its first event reaches the client.
  bool Swipe() {
    for (int x : {300, 270, 240}) {
      std::vector<hid::Contact> contacts = {{1, x, 100}, {2, x + 100, 100}, {3, x + 200, 100}};
      if (!hid::Send(handle_, {hid::TouchReport(device_, 3, contacts)})) return false;
    }
    return true;
  }
  // Lifts the fingers, so the next swipe starts afresh.
  void LiftFingers() { hid::Send(handle_, {hid::TouchReport(device_, 0, {})}); }

  hid::Device device_ = hid::PrecisionTouchpad(5);
  w32::HANDLE handle_ = nullptr;
};

TEST_F(StopWithTheClientsLock, EveryCaptureStopReturnsWhileItsCallbackWaitsForTheCaller) {
  const int rounds = Rounds(20);
  PaneforgeParams p = Params();
  ASSERT_TRUE(PFInitialize("", &p));
  RurSetWindowFrameCapturedCallback(&OnFrame);
  const std::int32_t id = WindowId();
  ASSERT_GE(id, 0);
  for (Kind kind : {Kind::WGC, Kind::GDI, Kind::VDD}) {
    SCOPED_TRACE(Name(kind));
    Use(kind);
    Calls calls;
    for (int r = 0; r < rounds && !HasFailure(); ++r) {
      ASSERT_TRUE(Capture(id)) << "round " << r;
      g_client.Hold();
      const int before = g_client.entered.load();
      // The frame-captured callback of the framework's thread, the GDI thread or the ticker waits.
      EXPECT_TRUE(testsupport::Eventually([&] { return g_client.entered.load() > before; })) << "round " << r;
      calls.Add(Timed([&] { RurWindowStopCapture(id); }));
      EXPECT_FALSE(RurWindowHasCaptureSession(id));
      g_client.Release();
      StopPresenting();
      EXPECT_TRUE(testsupport::Eventually([] { return g_client.AllReturned(); })) << "round " << r;
    }
    calls.Print(std::string("RurWindowStopCapture, ") + Name(kind));
    EXPECT_EQ(g_client.gaveUp.load(), 0);
    // Generous: a stop that waited for the callback would take the callback's give-up time.
    EXPECT_LT(calls.Longest(), 10.0);
  }
}

// The touchpad's gesture callback on the listener thread waits for the lock the client holds
// across PFStopTouchpadGestureListener; a restart right after, still inside that lock, works.
TEST_F(TouchpadStopWithTheClientsLock, TheTouchpadStopReturnsWhileItsGestureCallbackWaitsForTheCaller) {
  static std::atomic<int> gestures{0};
  auto onGesture = [](PFTouchpadGestureEvent) {
    ++gestures;
    g_client.Take();
  };
  const int rounds = Rounds(20);
  Calls calls;
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    ASSERT_TRUE(PFStartTouchpadGestureListener(onGesture)) << "round " << r;
    g_client.Hold();
    const int before = g_client.entered.load();
    ASSERT_TRUE(Swipe());
    EXPECT_TRUE(testsupport::Eventually([&] { return g_client.entered.load() > before; })) << "round " << r;
    calls.Add(Timed([] { PFStopTouchpadGestureListener(); }));
    // Stopped and started again while the first listener's callback still waits.
    if (r == 0) {
      EXPECT_TRUE(PFStartTouchpadGestureListener(onGesture));
      PFStopTouchpadGestureListener();
    }
    g_client.Release();
    EXPECT_TRUE(testsupport::Eventually([] { return g_client.AllReturned(); })) << "round " << r;
    LiftFingers();
  }
  calls.Print("PFStopTouchpadGestureListener");
  EXPECT_EQ(g_client.gaveUp.load(), 0);
  EXPECT_LT(calls.Longest(), 10.0);
}

// The stop hands the cancelled end of a running swipe to the client on the stopping thread; that
// callback waits for the lock another client thread holds while it starts the listener again.
// The start returns: the stop raises the callback holding no lock an export takes.
TEST_F(TouchpadStopWithTheClientsLock, TheCancelledEndTheStopRaisesHoldsNoLockAStartTakes) {
  static std::atomic<int> moving{0};
  auto onGesture = [](PFTouchpadGestureEvent e) {
    if (e.cancelled)
      g_client.Take();
    else
      ++moving;
  };
  const int rounds = Rounds(20);
  Calls calls;
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    ASSERT_TRUE(PFStartTouchpadGestureListener(onGesture)) << "round " << r;
    const int before = moving.load();
    ASSERT_TRUE(Swipe());
    ASSERT_TRUE(testsupport::Eventually([&] { return moving.load() > before; })) << "round " << r;
    g_client.Hold();
    const int entered = g_client.entered.load();
    std::thread stopping([] { PFStopTouchpadGestureListener(); });
    EXPECT_TRUE(testsupport::Eventually([&] { return g_client.entered.load() > entered; })) << "round " << r;
    calls.Add(Timed([] { EXPECT_TRUE(PFStartTouchpadGestureListener([](PFTouchpadGestureEvent) {})); }));
    g_client.Release();
    stopping.join();
    EXPECT_EQ(g_client.gaveUp.load(), 0) << "round " << r;
    PFStopTouchpadGestureListener();
    LiftFingers();
  }
  calls.Print("PFStartTouchpadGestureListener beside the stop's callback");
  EXPECT_LT(calls.Longest(), 10.0);
}

}  // namespace
