// The road of the user's keys and mouse to the client: rate limiting, the dispatcher's records and
// modifiers, the hooks and raw input on the stand-in desktop, passthrough and re-hooking.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "input/input_dispatch_adaptor.h"
#include "input/input_dispatcher.h"
#include "input_test_host.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/input.h"
#include "w32/errors.h"
#include "w32/input.h"
#include "w32/window.h"

namespace pf = paneforge;
using namespace w32;

namespace {

using inputtest::Seen;

RAWMOUSE Raw(LONG dx, LONG dy, USHORT buttons = 0, USHORT data = 0, USHORT flags = 0) {
  RAWMOUSE r{};
  r.usFlags = flags;
  r.usButtonFlags = buttons;
  r.usButtonData = data;
  r.lLastX = dx;
  r.lLastY = dy;
  return r;
}

pf::AcquiredMouseEvent Wheel(std::int32_t message, float notches, std::int64_t timestampUs) {
  pf::AcquiredMouseEvent e{};
  e.timestamp = timestampUs;
  e.message = message;
  (message == static_cast<std::int32_t>(WM_MOUSEWHEEL) ? e.wheelDelta : e.hWheelDelta) = notches;
  return e;
}

pf::AcquiredMouseEvent Move(std::int32_t dx, std::int32_t dy, std::int32_t message = WM_MOUSEMOVE) {
  pf::AcquiredMouseEvent e{};
  e.timestamp = 1'000'000'000;
  e.message = message;
  e.deltaX = dx;
  e.deltaY = dy;
  return e;
}

}  // namespace

// ---- Rate limiting ----

TEST(InputRateLimiter, MovesAreHeldAndReleasedWithTheirSum) {
  Seen seen;
  pf::InputDispatcher d;
  ASSERT_TRUE(d.Initialize(2, 3, nullptr, seen.MouseCb()));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(d.OnMouseEvent(Raw(1, 0)));
  auto m = seen.Mice();
  ASSERT_EQ(m.size(), 2u);
  for (auto& e : m) {
    EXPECT_EQ(e.message, 0x200);
    EXPECT_EQ(e.deltaX, 2);
    EXPECT_EQ(e.deltaY, 0);
  }
  // A held move rides along with the next button.
  d.OnMouseEvent(Raw(1, 0));
  d.OnMouseEvent(Raw(3, 1, RI_MOUSE_LEFT_BUTTON_DOWN));
  m = seen.Mice();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2].message, 0x201);
  EXPECT_EQ(m[2].deltaX, 4);
  EXPECT_EQ(m[2].deltaY, 1);
}

TEST(InputRateLimiter, WheelBurstsGoOnTheFirstStepThenEveryThird) {
  pf::InputRateLimiter limiter(2, 3);
  const std::int64_t t = 10'000'000'000;
  struct Step {
    std::int64_t atMs;
    bool forwarded;
    float carries;
  };
  const Step steps[] = {{0, true, 1.0f}, {10, false, 0}, {20, false, 0}, {30, true, 3.0f}, {130, true, 1.0f}};
  for (const auto& s : steps) {
    auto e = Wheel(WM_MOUSEWHEEL, 1.0f, t + s.atMs * 1000);
    EXPECT_EQ(limiter.ShouldForward(e), s.forwarded) << s.atMs;
    if (s.forwarded) {
      EXPECT_FLOAT_EQ(e.wheelDelta, s.carries) << s.atMs;
    }
  }
}

TEST(InputRateLimiter, HeldWheelTotalsAndTheMotionTheyRideOn) {
  const std::int64_t t = 10'000'000'000;
  {
    // A held horizontal total rides in the next button event; a held vertical one does not.
    pf::InputRateLimiter limiter(1, 3);
    auto first = Wheel(WM_MOUSEHWHEEL, 1.0f, t);
    ASSERT_TRUE(limiter.ShouldForward(first));
    auto held = Wheel(WM_MOUSEHWHEEL, 0.5f, t + 10'000);
    ASSERT_FALSE(limiter.ShouldForward(held));
    auto v1 = Wheel(WM_MOUSEWHEEL, 1.0f, t);
    ASSERT_TRUE(limiter.ShouldForward(v1));
    auto v2 = Wheel(WM_MOUSEWHEEL, 2.0f, t + 10'000);
    ASSERT_FALSE(limiter.ShouldForward(v2));
    auto click = Move(0, 0, WM_LBUTTONDOWN);
    ASSERT_TRUE(limiter.ShouldForward(click));
    EXPECT_FLOAT_EQ(click.hWheelDelta, 0.5f);
    EXPECT_FLOAT_EQ(click.wheelDelta, 0.0f);
  }
  {
    // Released into a move the move aggregator still holds: that move carries no motion, and over
    // the sequence every delta reaches the client exactly once.
    pf::InputRateLimiter limiter(2, 3);
    std::int64_t sentX = 0, rawX = 0;
    float sentH = 0, rawH = 0;
    auto h1 = Wheel(WM_MOUSEHWHEEL, 1.0f, t);
    rawH += 1;
    if (limiter.ShouldForward(h1)) sentH += h1.hWheelDelta;
    auto h2 = Wheel(WM_MOUSEHWHEEL, 1.0f, t + 5'000);
    rawH += 1;
    if (limiter.ShouldForward(h2)) sentH += h2.hWheelDelta;
    auto m1 = Move(5, 0);
    rawX += 5;
    ASSERT_TRUE(limiter.ShouldForward(m1));  // the horizontal total goes, the move stays held
    EXPECT_EQ(m1.deltaX, 0);
    EXPECT_FLOAT_EQ(m1.hWheelDelta, 1.0f);
    sentX += m1.deltaX;
    sentH += m1.hWheelDelta;
    for (int i = 0; i < 5; ++i) {
      auto m = Move(i + 1, 0);
      rawX += i + 1;
      if (limiter.ShouldForward(m)) {
        sentX += m.deltaX;
        sentH += m.hWheelDelta;
      }
    }
    auto click = Move(0, 0, WM_LBUTTONUP);
    if (limiter.ShouldForward(click)) sentX += click.deltaX;
    EXPECT_EQ(sentX, rawX);
    EXPECT_FLOAT_EQ(sentH, rawH);
  }
}

TEST(InputRateLimiter, AnAggregationBelowOneForwardsEveryMoveWithAWarning) {
  testsupport::LogCapture logs;
  Seen seen;
  pf::InputDispatcher d;
  ASSERT_TRUE(d.Initialize(0, -4, nullptr, seen.MouseCb()));
  EXPECT_TRUE(logs.contains("[] [warning] [InputDispatcher] aggregation 0 below 1, using 1")) << logs.dump();
  EXPECT_TRUE(logs.containsSubstring("[InputDispatcher] aggregation -4 below 1, using 1"));
  for (int i = 0; i < 3; ++i) d.OnMouseEvent(Raw(1, 2));
  EXPECT_EQ(seen.Mice().size(), 3u);
}

// ---- Dispatcher ----

TEST(InputDispatcher, RawButtonFlagsBecomeOneMessage) {
  struct Case {
    USHORT flags;
    std::int32_t message;
  };
  const Case cases[] = {{RI_MOUSE_BUTTON_4_DOWN, 0x20B}, {RI_MOUSE_BUTTON_4_UP, 0x20C},
                        {RI_MOUSE_BUTTON_5_DOWN, 0x200}, {RI_MOUSE_WHEEL | RI_MOUSE_LEFT_BUTTON_DOWN, 0x20A},
                        {RI_MOUSE_HWHEEL, 0x20E},       {RI_MOUSE_RIGHT_BUTTON_UP, 0x205},
                        {RI_MOUSE_MIDDLE_BUTTON_DOWN, 0x207}};
  for (const auto& c : cases) {
    Seen seen;
    pf::InputDispatcher d;
    ASSERT_TRUE(d.Initialize(1, 1, nullptr, seen.MouseCb()));
    EXPECT_TRUE(d.OnMouseEvent(Raw(0, 0, c.flags, static_cast<USHORT>(-240))));
    ASSERT_EQ(seen.Mice().size(), 1u) << c.flags;
    EXPECT_EQ(seen.Mice()[0].message, c.message) << c.flags;
    EXPECT_EQ(seen.Mice()[0].reserved, 0);
  }
  Seen seen;
  pf::InputDispatcher d;
  ASSERT_TRUE(d.Initialize(1, 1, nullptr, seen.MouseCb()));
  d.OnMouseEvent(Raw(0, 0, RI_MOUSE_WHEEL, static_cast<USHORT>(-240)));
  EXPECT_FLOAT_EQ(seen.Mice()[0].wheelDelta, -2.0f);
  // An absolute packet is a position: its button goes, its coordinates are no motion.
  d.OnMouseEvent(Raw(32768, 32768, RI_MOUSE_LEFT_BUTTON_DOWN, 0, MOUSE_MOVE_ABSOLUTE));
  ASSERT_EQ(seen.Mice().size(), 2u);
  EXPECT_EQ(seen.Mice()[1].message, 0x201);
  EXPECT_EQ(seen.Mice()[1].deltaX, 0);
  EXPECT_EQ(seen.Mice()[1].deltaY, 0);
  pf::InputDispatcher none;
  ASSERT_TRUE(none.Initialize(1, 1, nullptr, nullptr));
  EXPECT_FALSE(none.OnMouseEvent(Raw(1, 1)));
  EXPECT_FALSE(none.Initialize(1, 1, nullptr, nullptr));
}

TEST(InputDispatcher, ModifiersFollowKeysOnlyWithAKeyboardCallback) {
  Seen seen;
  pf::InputDispatcher d;
  ASSERT_TRUE(d.Initialize(1, 1, seen.KeyCb(), nullptr));
  auto key = [](DWORD vk) {
    KBDLLHOOKSTRUCT k{};
    k.vkCode = vk;
    k.scanCode = 0x1D;
    k.dwExtraInfo = 7;
    return k;
  };
  EXPECT_TRUE(d.OnKeyEvent(key(0xA2), true));
  EXPECT_TRUE(d.ModifierState().ctrl);
  EXPECT_TRUE(seen.Keys().back().ctrlPressed);
  EXPECT_TRUE(seen.Keys().back().down);
  EXPECT_EQ(seen.Keys().back().extraInfo, 7u);
  EXPECT_EQ(seen.Keys().back().unitId, 0u);
  EXPECT_TRUE(d.OnKeyEvent(key(0xA3), false));  // either side clears it
  EXPECT_FALSE(seen.Keys().back().ctrlPressed);
  EXPECT_TRUE(d.OnKeyEvent(key(0x5B), true));
  EXPECT_TRUE(seen.Keys().back().winPressed);
  EXPECT_TRUE(d.OnKeyEvent(key(0xA1), true));
  EXPECT_TRUE(seen.Keys().back().shiftPressed);
  EXPECT_LE(seen.Keys().back().start_time, seen.Keys().back().acquisition_timestamp);

  pf::InputDispatcher mute;
  ASSERT_TRUE(mute.Initialize(1, 1, nullptr, nullptr));
  EXPECT_FALSE(mute.OnKeyEvent(key(0xA2), true));
  EXPECT_FALSE(mute.ModifierState().ctrl);
}

TEST(InputDispatcher, KeyRecordsHaveTheirJsonForms) {
  pf::AcquiredKeyEvent k{};
  k.keyCode = 0x41;
  k.scanCode = 0x1E;
  k.flags = 0x80;
  k.extraInfo = 0x11111;
  k.down = true;
  k.shiftPressed = true;
  k.start_time = 5;
  k.acquisition_timestamp = 6;
  EXPECT_EQ(pf::AcquiredKeyEventToJson(k).dump(),
            R"({"acquisition_timestamp":6,"altPressed":false,"ctrlPressed":false,"down":true,"extraInfo":"0x11111",)"
            R"("flags":"0x80","keyCode":"0x41","scanCode":"0x1e","shiftPressed":true,"start_time":5,"unitId":0,)"
            R"("winPressed":false})");
  pf::InjectKeyEvent i{};
  i.inputEvent.action = 2;
  i.inputEvent.targetId = 7;
  i.inputEvent.eventTime.start_time = 1;
  i.keyCode = 0x41;
  i.origScanCode = 0x1E;
  EXPECT_EQ(pf::InjectKeyEventToJson(i).dump(),
            R"({"inputEvent":{"action":2,"eventTime":{"acquisition":0,"injection":0,"spatial_interaction":0,)"
            R"("start_time":1},"targetId":7},"keyCode":"0x41","origFlags":"0x0","origScanCode":"0x1e",)"
            R"("origUnitId":"0x0","origVkCode":"0x0"})");
}

TEST(InputDispatcher, AHiddenCursorIsShownByAMarkedOneUnitMove) {
  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs;
  ctl::input::ClearJournal();
  ctl::input::SetCursorCount(-1);
  Seen seen;
  pf::InputDispatcher d;
  ASSERT_TRUE(d.Initialize(1, 1, nullptr, seen.MouseCb()));
  d.OnMouseEvent(Raw(3, 0));
  d.OnMouseEvent(Raw(0, 0, RI_MOUSE_LEFT_BUTTON_DOWN));  // not a move: no nudge
  ctl::input::SetCursorCount(0);
  auto calls = ctl::input::MouseEvents();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, MOUSEEVENTF_MOVE);
  EXPECT_EQ(calls[0].dx, 1u);
  EXPECT_EQ(calls[0].dy, 0u);
  EXPECT_EQ(calls[0].extraInfo, pf::kInjectedInputMarker);
  EXPECT_TRUE(logs.containsSubstring("Cursor is hidden, sending mouse move to show it"));
}

TEST(InputDispatcher, RawPacketsAreReadOnlyWithinTheirBytes) {
  Seen seen;
  pf::InputDispatcher d;
  ASSERT_TRUE(d.Initialize(1, 1, nullptr, seen.MouseCb()));
  RAWINPUT ri{};
  ri.header.dwType = RIM_TYPEMOUSE;
  ri.data.mouse = Raw(4, 5);
  std::vector<std::uint8_t> bytes(sizeof ri + 1);
  std::memcpy(bytes.data() + 1, &ri, sizeof ri);  // unaligned
  pf::DispatchRawInputPacket(bytes.data() + 1, sizeof ri, d);
  pf::DispatchRawInputPacket(bytes.data() + 1, sizeof ri - 1, d);  // short: ignored
  ri.data.mouse.ulExtraInformation = pf::kInjectedInputMarker;
  std::memcpy(bytes.data() + 1, &ri, sizeof ri);
  pf::DispatchRawInputPacket(bytes.data() + 1, sizeof ri, d);  // ours: ignored
  ASSERT_EQ(seen.Mice().size(), 1u);
  EXPECT_EQ(seen.Mice()[0].deltaX, 4);
}

// ---- Hooks and raw input on the stand-in desktop ----

namespace {

class AdaptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::display::SeedLaptop();
    ctl::input::ClearJournal();
    ctl::Inject::clear();
    SetCursorPos(500, 500);
  }
  void TearDown() override { ctl::Inject::clear(); }

  bool Start(bool withKeys = true) {
    adaptor = std::make_unique<pf::InputDispatchAdaptor>(host);
    return adaptor->Initialize(1, 1, seen.MouseCb(), withKeys ? seen.KeyCb() : pf::KeyCallback());
  }
  POINT Cursor() {
    POINT p{};
    GetCursorPos(&p);
    return p;
  }
  bool WaitMice(std::size_t n) {
    return testsupport::Eventually([&] { return seen.Mice().size() >= n; });
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs{std::string(), testsupport::LogCapture::kDefaultPattern, spdlog::level::debug};
  inputtest::TestHost host;
  Seen seen;
  std::unique_ptr<pf::InputDispatchAdaptor> adaptor;
};

INPUT KeyInput(WORD vk, ULONG_PTR extra) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwExtraInfo = extra;
  return in;
}

}  // namespace

TEST_F(AdaptorTest, KeysAreForwardedAndSwallowedExceptAltGrsCtrlAndOurOwn) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(ctl::input::HookCount(WH_KEYBOARD_LL), 1u);
  // AltGr: the synthetic left Ctrl reaches Windows unforwarded, the right Alt goes to the client.
  EXPECT_TRUE(ctl::input::UserKey(VK_LCONTROL, 0x21D, true));
  EXPECT_FALSE(ctl::input::UserKey(VK_RMENU, 0x38, true, true));
  ASSERT_EQ(seen.Keys().size(), 1u);
  EXPECT_EQ(seen.Keys()[0].keyCode, VK_RMENU);
  EXPECT_TRUE(seen.Keys()[0].altPressed);
  EXPECT_FALSE(seen.Keys()[0].ctrlPressed);

  INPUT marked = KeyInput('A', pf::kInjectedInputMarker);
  ASSERT_EQ(SendInput(1, &marked, sizeof marked), 1u);
  EXPECT_EQ(seen.Keys().size(), 1u);
  auto delivered = ctl::input::DeliveredInputs();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().key.vkCode, static_cast<DWORD>('A'));

  EXPECT_FALSE(ctl::input::UserKey('B', 0x30, true));  // swallowed: the hook answered 1
  EXPECT_EQ(seen.Keys().size(), 2u);
  EXPECT_EQ(seen.Keys()[1].keyCode, static_cast<std::uint32_t>('B'));

  EXPECT_FALSE(adaptor->Initialize(1, 1, seen.MouseCb(), seen.KeyCb()));
  EXPECT_TRUE(logs.containsSubstring("InputDispatchAdaptor already initialized"));
  // No key identity in the log.
  EXPECT_FALSE(logs.containsSubstring("0x42"));
}

TEST_F(AdaptorTest, TheMouseHookHoldsTheCursorWhileRawInputFeedsTheClient) {
  ASSERT_TRUE(Start());
  ctl::input::UserMouse(Raw(10, 0));
  ASSERT_TRUE(WaitMice(1));
  EXPECT_EQ(seen.Mice()[0].deltaX, 10);
  EXPECT_EQ(Cursor(), (POINT{500, 500}));

  // Our own injected move passes the hook and moves the cursor; its raw packet is not forwarded.
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = 7;
  in.mi.dwFlags = MOUSEEVENTF_MOVE;
  in.mi.dwExtraInfo = pf::kInjectedInputMarker;
  ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
  EXPECT_EQ(Cursor(), (POINT{507, 500}));
  EXPECT_TRUE(logs.containsSubstring("Sending synthetic mouse to next hook"));

  // A raw packet that carries the marker is not forwarded; the next plain one is.
  RAWMOUSE marked = Raw(1, 1);
  marked.ulExtraInformation = pf::kInjectedInputMarker;
  ctl::input::UserMouse(marked);
  ctl::input::UserMouse(Raw(2, 2));
  ASSERT_TRUE(WaitMice(2));
  EXPECT_EQ(seen.Mice().size(), 2u);
  EXPECT_EQ(seen.Mice()[1].deltaX, 2);

  ctl::input::MisreportNextRawInput(10);
  ctl::input::UserMouse(Raw(3, 3));
  ASSERT_TRUE(logs.waitForSubstring("GetRawInputData returned incorrect size. Expected: 48, actual: 10")) << logs.dump();
  ctl::input::UserMouse(Raw(4, 4));
  ASSERT_TRUE(WaitMice(3));
  EXPECT_EQ(seen.Mice()[2].deltaX, 4);
}

TEST_F(AdaptorTest, PassthroughLetsKeysAndTheCursorGoWhileRawInputStillFlows) {
  ASSERT_TRUE(Start());
  adaptor->SetPassthrough(true);
  EXPECT_TRUE(adaptor->IsPassthrough());
  EXPECT_TRUE(ctl::input::UserKey('C', 0x2E, true));
  EXPECT_TRUE(seen.Keys().empty());
  ctl::input::UserMouse(Raw(20, 5));
  EXPECT_EQ(Cursor(), (POINT{520, 505}));
  ASSERT_TRUE(WaitMice(1));
  EXPECT_TRUE(logs.containsSubstring("[InputDispatchAdaptor::SetPassthrough] Setting input passthrough mode to true"));
}

TEST_F(AdaptorTest, WithoutAKeyboardCallbackKeysPassAndNoKeyboardHookIsSet) {
  ASSERT_TRUE(Start(false));
  EXPECT_EQ(ctl::input::HookCount(WH_KEYBOARD_LL), 0u);
  EXPECT_TRUE(ctl::input::UserKey('D', 0x20, true));
  EXPECT_TRUE(logs.containsSubstring("[InputDispatchAdaptor::GlobalHooksLoop] Not deploying keyboard handler"));
}

TEST_F(AdaptorTest, StoppingAndStartingTheHooksLeavesRawInputAndPassthrough) {
  ASSERT_TRUE(Start());
  adaptor->SetPassthrough(true);
  adaptor->StopGlobalHooksThread();
  EXPECT_EQ(ctl::input::HookCount(WH_KEYBOARD_LL), 0u);
  EXPECT_EQ(ctl::input::HookCount(WH_MOUSE_LL), 0u);
  EXPECT_TRUE(ctl::input::RawInputTarget().has_value());
  EXPECT_TRUE(adaptor->IsPassthrough());
  // The class went with the hooks: this process may register it again.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"GlobalHooksMessages";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  ASSERT_TRUE(UnregisterClassW(u"GlobalHooksMessages", nullptr));
  EXPECT_TRUE(logs.containsInOrder({"[] [info] Sending close message to the global hooks messaging window",
                                    "[] [warning] WM_CLOSE received by the global hooks message handling window proc",
                                    "[] [info] Waiting for global hooks thread", "[] [info] Done with threaded hooks"}))
      << logs.dump();

  ASSERT_TRUE(adaptor->StartGlobalHooksThread());
  EXPECT_EQ(ctl::input::HookCount(WH_KEYBOARD_LL), 1u);
  EXPECT_EQ(ctl::input::HookCount(WH_MOUSE_LL), 1u);
  ASSERT_TRUE(adaptor->StartGlobalHooksThread());  // running: left as it is
  EXPECT_EQ(ctl::input::HookCount(WH_MOUSE_LL), 1u);
  adaptor->SetPassthrough(false);
  EXPECT_FALSE(ctl::input::UserKey('E', 0x12, true));
  EXPECT_EQ(seen.Keys().size(), 1u);
  adaptor.reset();
  EXPECT_EQ(ctl::input::HookCount(WH_MOUSE_LL), 0u);
  EXPECT_FALSE(ctl::input::RawInputTarget().has_value());
}

TEST_F(AdaptorTest, AKeyboardHookThatCannotBeSetFailsInitializeWithTheNativeText) {
  ctl::Inject::arm({.call = "SetWindowsHookExW", .code = ERROR_ACCESS_DENIED, .match = ctl::ArgEquals(0, "13")});
  EXPECT_FALSE(Start());
  EXPECT_TRUE(logs.containsSubstring("Failed to set keyboard hook. Native error: Access is denied.")) << logs.dump();
  EXPECT_TRUE(logs.containsSubstring("Failed to start hook thread"));
  ctl::Inject::clear();
  // The ended thread is joined before a new start; the class and the mouse hook stay until a stop.
  EXPECT_FALSE(adaptor->StartGlobalHooksThread());
  adaptor->StopGlobalHooksThread();
  EXPECT_EQ(ctl::input::HookCount(WH_MOUSE_LL), 0u);
  EXPECT_TRUE(adaptor->StartGlobalHooksThread());
  adaptor.reset();
  EXPECT_EQ(ctl::input::HookCount(WH_MOUSE_LL), 0u);
}

TEST_F(AdaptorTest, PassthroughChangesFromOtherThreadsRaceNothing) {
  ASSERT_TRUE(Start());
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; i < 200 && !stop; ++i) adaptor->SetPassthrough(i % 2 == 0);
  });
  for (int i = 0; i < 50; ++i) ctl::input::UserKey('F', 0x21, i % 2 == 0);
  stop = true;
  flipper.join();
}

TEST(InputRateLimiter, HugeHeldDeltasSaturateInsteadOfOverflowing) {
  pf::InputRateLimiter limiter(3, 1);
  auto a = Move(INT32_MAX, INT32_MIN);
  auto b = Move(INT32_MAX, INT32_MIN);
  EXPECT_FALSE(limiter.ShouldForward(a));
  EXPECT_FALSE(limiter.ShouldForward(b));
  auto c = Move(1, -1);
  ASSERT_TRUE(limiter.ShouldForward(c));
  EXPECT_EQ(c.deltaX, INT32_MAX);
  EXPECT_EQ(c.deltaY, INT32_MIN);
}

namespace {
std::atomic<std::uint32_t> gLastKey{0};
void ClientKey(pf::AcquiredKeyEvent e) { gLastKey = e.keyCode; }
}  // namespace

TEST_F(AdaptorTest, TheEnginesPlainCallbacksReachTheClient) {
  adaptor = std::make_unique<pf::InputDispatchAdaptor>(host);
  pf::InputDispatchComponent& component = *adaptor;
  ASSERT_TRUE(component.Initialize(2, 3, nullptr, reinterpret_cast<PFInputCallback>(&ClientKey)));
  EXPECT_FALSE(ctl::input::UserKey('G', 0x22, true));
  EXPECT_EQ(gLastKey.load(), static_cast<std::uint32_t>('G'));
  // Without a mouse callback the mouse hook swallows nothing.
  ctl::input::UserMouse(Raw(4, 0));
  EXPECT_EQ(Cursor(), (POINT{504, 500}));
}
