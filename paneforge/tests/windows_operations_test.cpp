// The window operations on seeded windows of another program, without the manipulation thread.
#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "paneforge/ui_automation.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/log_capture.h"
#include "virelith/support/detached_work.h"
#include "w32/com.h"
#include "w32/ctl/com.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/input.h"
#include "w32/ctl/process.h"
#include "w32/ctl/shell.h"
#include "w32/ctl/uiautomation.h"
#include "window_ops_fixture.h"
#include "windows/window_manipulation.h"
#include "windows/window_operations.h"

using namespace w32;
using namespace paneforge;
using paneforge::testing::WindowOps;
using w32::ctl::SeededWindow;
using w32::ctl::SeededWindows;

namespace {

class Operations : public WindowOps {
 protected:
  void SetUp() override {
    WindowOps::SetUp();
    Manager().Manipulation().Finalize();  // these tests drain by hand
  }
  void TearDown() override {
    uia::Release();
    WindowOps::TearDown();
    EXPECT_TRUE(ctl::Com::faults().empty());
  }
  bool Run(WindowOperation&& op, Window& w, HDWP batch = nullptr) { return op.Execute(w, batch); }
};

TEST(CentringRules, FitAndCentreInTheDisplay) {
  struct Case {
    RECT display;
    LONG w, h;
    std::optional<RECT> centred, bottom;
  };
  const Case cases[] = {
      {{0, 0, 2880, 1800}, 3000, 2000, RECT{100, 100, 2780, 1700}, RECT{100, 100, 2780, 1700}},
      {{0, 0, 2880, 1800}, 800, 600, RECT{1040, 600, 1840, 1200}, RECT{1040, 1100, 1840, 1700}},
      {{1920, 0, 4800, 1800}, 801, 601, RECT{2959, 599, 3760, 1200}, RECT{2959, 1099, 3760, 1700}},
      {{0, 0, 0, 0}, 800, 600, std::nullopt, std::nullopt},       // unconfigured
      {{0, 0, 200, 1800}, 100, 100, std::nullopt, std::nullopt},  // not wider than 200 px
      {{0, 0, 2880, 200}, 100, 100, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RectText(c.display) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(CenteredRect(c.display, c.w, c.h), c.centred);
    EXPECT_EQ(BottomBandRect(c.display, c.w, c.h), c.bottom);
  }
}

TEST_F(Operations, CentringAndBottomMoveOnceAndNotAtAllWhenInPlaceOrUnconfigured) {
  auto big = AppWindow({50, 50, 3050, 2050});
  auto small = AppWindow({10, 10, 810, 610});
  ctl::Windows::clearCalls();
  EXPECT_TRUE(Run(CenterWindowVDOperation(), *big));
  EXPECT_EQ(RectOf(big->Identity().hwnd), (RECT{100, 100, 2780, 1700}));
  EXPECT_TRUE(Run(CenterWindowVDOperation(), *small));
  EXPECT_EQ(RectOf(small->Identity().hwnd), (RECT{1040, 600, 1840, 1200}));
  EXPECT_EQ(Calls({"SetWindowPos"}).size(), 2u);

  // At its target already: no move, no size-move messages (the manager's icon look-up may still
  // send the new window its WM_GETICON meanwhile).
  Manager().RunPass();
  ctl::Windows::clearCalls();
  SeededWindows::clearMessages();
  EXPECT_TRUE(Run(CenterWindowVDOperation(), *small));
  EXPECT_TRUE(Calls({"SetWindowPos", "PostMessageA", "DeferWindowPos"}).empty());
  std::vector<UINT> posted;
  for (const auto& m : SeededWindows::messages(small->Identity().hwnd))
    if (m.posted) posted.push_back(m.message);
  EXPECT_TRUE(posted.empty());

  EXPECT_TRUE(Run(MoveToVDBottomOperation(), *small));
  EXPECT_EQ(RectOf(small->Identity().hwnd), (RECT{1040, 1100, 1840, 1700}));  // a 100-pixel band below

  Manager().RunPass();
  host->vd = RECT{};  // the display is not configured
  ctl::Windows::clearCalls();
  EXPECT_FALSE(Run(CenterWindowVDOperation(), *big));
  EXPECT_FALSE(Run(MoveToVDBottomOperation(), *big));
  EXPECT_FALSE(SetRestorePlacement(*big));
  EXPECT_TRUE(Calls({"SetWindowPos", "SetWindowPlacement"}).empty());
  EXPECT_EQ(RectOf(big->Identity().hwnd), (RECT{100, 100, 2780, 1700}));
}

TEST_F(Operations, SetPositionAndSizeAloneOrInABatchThatMayHandBackAnotherHandle) {
  auto w = AppWindow({0, 0, 400, 300});
  HWND h = w->Identity().hwnd;
  ctl::Windows::clearCalls();
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  HDWP none = nullptr;
  ASSERT_TRUE(SetPositionAndSize(*w, none, 10, 20, 300, 200));
  auto calls = ctl::Windows::calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call, "PostMessageA");
  EXPECT_EQ(calls[0].value, WM_ENTERSIZEMOVE);
  EXPECT_EQ(calls[1].call, "SetWindowPos");
  EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{0, 10, 20, 300, 200, SWP_NOACTIVATE | SWP_NOZORDER}));
  EXPECT_EQ(calls[2].call, "PostMessageA");
  EXPECT_EQ(calls[2].value, WM_EXITSIZEMOVE);
  EXPECT_EQ(calls[3].call, "RedrawWindow");
  EXPECT_EQ(calls[3].value, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  // The line has no closing parenthesis.
  EXPECT_TRUE(log.contains(fmt::format("[WIN:{}] SetPositionAndSize[{}](10, 20, 300, 200", w->Id(), w->Id())))
      << log.dump();
  std::vector<UINT> posted;
  for (const auto& m : SeededWindows::messages(h))
    if (m.posted) posted.push_back(m.message);
  EXPECT_EQ(posted, (std::vector<UINT>{WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE}));

  for (bool renew : {false, true}) {
    SCOPED_TRACE(renew);
    ctl::Windows::renewDeferHandles(renew);
    ctl::Windows::clearCalls();
    HDWP batch = BeginDeferWindowPos(0);
    HDWP first = batch;
    ASSERT_TRUE(SetPositionAndSize(*w, batch, 30, 40, 200, 100));
    EXPECT_EQ(batch != first, renew);
    HDWP second = batch;
    ASSERT_TRUE(SetPosition(*w, batch, 50, 60));
    auto defers = CallsOf("DeferWindowPos");
    ASSERT_EQ(defers.size(), 2u);
    EXPECT_EQ(static_cast<std::uintptr_t>(defers[1].args[0]), reinterpret_cast<std::uintptr_t>(second));
    EXPECT_EQ(defers[1].args[6], SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
    EXPECT_EQ(Calls({"SetWindowPos", "PostMessageA", "RedrawWindow"}).size(), 0u);
    ASSERT_TRUE(EndDeferWindowPos(batch));
    EXPECT_EQ(RectOf(h), (RECT{50, 60, 250, 160}));
  }

  // A failing DeferWindowPos loses the batch: later moves go at once.
  ctl::Windows::renewDeferHandles(false);
  HDWP batch = BeginDeferWindowPos(0);
  ASSERT_TRUE(EndDeferWindowPos(batch));  // a handle that is gone
  EXPECT_FALSE(SetPosition(*w, batch, 1, 2));
  EXPECT_EQ(batch, nullptr);
  EXPECT_TRUE(SetPosition(*w, batch, 1, 2));
  EXPECT_EQ(RectOf(h).left, 1);

  g_isMock = true;
  ctl::Windows::clearCalls();
  HDWP nothing = nullptr;
  EXPECT_TRUE(SetPositionAndSize(*w, nothing, 5, 5, 5, 5));
  EXPECT_TRUE(Run(CenterWindowVDOperation(), *w));
  EXPECT_TRUE(Run(MoveToVDBottomOperation(), *w));
  EXPECT_TRUE(ctl::Windows::calls().empty());
}

TEST_F(Operations, MaximizedRectanglesAndOneMaximizeAtATime) {
  struct Case {
    RECT display, normal, expected;
  };
  const Case cases[] = {
      {{0, 0, 2880, 1800}, {1000, 600, 1800, 1200}, {440, 360, 2360, 1440}},
      {{0, 0, 2880, 1800}, {100, 100, 500, 400}, {1, 1, 1921, 1081}},
      {{0, 0, 1600, 900}, {1000, 600, 1800, 1200}, {-320, -180, 1600, 900}},  // narrower than 1921 px
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(RectText(c.normal));
    host->vd = c.display;
    auto w = AppWindow(c.normal);
    EXPECT_EQ(CalculateMaximizedWindowRect(*w), c.expected);
  }
  host->vd = RECT{0, 0, 2880, 1800};
  SeededWindow s;
  s.className = u"AppWindowClass";
  s.title = u"Big";
  s.rect = RECT{0, 0, 2880, 1800};
  s.showCmd = SW_SHOWMAXIMIZED;
  auto w = Modelled(SeededWindows::seed(app, s));
  ASSERT_TRUE(IsZoomed(w->Identity().hwnd));

  ASSERT_TRUE(w->TryBeginMaximize());  // another maximize is running
  EXPECT_FALSE(Run(VirelithMaximizeOperation(), *w));
  EXPECT_TRUE(w->IsMaximizing());
  EXPECT_TRUE(IsZoomed(w->Identity().hwnd));
  w->EndMaximize();

  host->haveDisplay = false;
  EXPECT_THROW(Run(VirelithMaximizeOperation(), *w), std::runtime_error);
  EXPECT_FALSE(w->IsMaximizing());
  host->haveDisplay = true;

  ASSERT_TRUE(Run(VirelithMaximizeOperation(), *w));
  EXPECT_FALSE(IsZoomed(w->Identity().hwnd));
  EXPECT_EQ(RectOf(w->Identity().hwnd), (RECT{480, 360, 2400, 1440}));
  auto place = CallsOf("SetWindowPlacement");
  ASSERT_FALSE(place.empty());
  EXPECT_EQ(place.back().args[0], WPF_ASYNCWINDOWPLACEMENT);
  EXPECT_EQ(place.back().args[1], SW_RESTORE);
  auto maximized = Messages(PF_MSG_WINDOW_MAXIMIZED);
  ASSERT_EQ(maximized.size(), 1u);
  EXPECT_EQ(maximized[0].windowId, w->Id());
  EXPECT_EQ(maximized[0].value, reinterpret_cast<std::uintptr_t>(w->Identity().hwnd));
}

TEST_F(Operations, MinimizeRestoreResizeAndTopMost) {
  auto w = AppWindow({-500, 100, 300, 700});
  HWND h = w->Identity().hwnd;
  ctl::Threads::setSuspendCount(app, app, 1);
  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  ctl::Windows::clearCalls();
  EXPECT_TRUE(Run(MinimizeOperation(), *w));
  EXPECT_TRUE(Run(RestoreMinimizedOperation(), *w));
  EXPECT_TRUE(log.containsSubstring("Minimize failed, Process is suspended."));
  EXPECT_TRUE(log.containsSubstring("Restore minimized failed, Process is suspended."));
  EXPECT_TRUE(ctl::Windows::calls().empty());
  ctl::Threads::setSuspendCount(app, app, 0);

  EXPECT_TRUE(Run(MinimizeOperation(), *w));
  EXPECT_TRUE(IsIconic(h));
  EXPECT_TRUE(Run(RestoreMinimizedOperation(), *w));
  EXPECT_FALSE(IsIconic(h));
  EXPECT_EQ(RectOf(h), (RECT{1040, 600, 1840, 1200}));  // restored into the display
  EXPECT_TRUE(log.containsSubstring("D3D window not found"));

  ctl::Windows::clearCalls();
  EXPECT_TRUE(Run(ResizeOperation(640, 480), *w));
  EXPECT_EQ(Calls({"PostMessageA", "SetWindowPos", "RedrawWindow", "InvalidateRect"}),
            (std::vector<std::string>{"PostMessageA", "SetWindowPos", "PostMessageA", "RedrawWindow", "InvalidateRect"}));
  EXPECT_EQ(RectOf(h), (RECT{1040, 600, 1680, 1080}));

  ctl::Windows::clearCalls();
  EXPECT_TRUE(Run(DisableWindowTopMostOperation(), *w));
  EXPECT_TRUE(CallsOf("SetWindowPos").empty());
  SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ctl::Windows::clearCalls();
  EXPECT_TRUE(Run(DisableWindowTopMostOperation(), *w));
  auto moves = CallsOf("SetWindowPos");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].args, (std::vector<std::int64_t>{-2, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE}));
  EXPECT_FALSE(GetWindowLongPtrA(h, GWL_EXSTYLE) & WS_EX_TOPMOST);
}

TEST_F(Operations, TheD3DChildIsFoundThroughOneAutomationObjectAndSizedToTheClientArea) {
  SeededWindow s;
  s.className = u"AppWindowClass";
  s.title = u"Game";
  s.rect = RECT{100, 100, 900, 700};
  s.clientRect = RECT{108, 130, 892, 692};
  HWND top = SeededWindows::seed(app, s);
  SeededWindow child;
  child.className = u"Intermediate D3D Window";
  child.parent = top;
  child.rect = RECT{100, 100, 400, 300};
  HWND d3d = SeededWindows::seed(app, child);
  auto w = Modelled(top);

  std::size_t before = ctl::Uia::liveObjects();
  std::latch both(2);
  std::atomic<HWND> found[2] = {nullptr, nullptr};
  std::thread drains[2];
  for (int i = 0; i < 2; ++i)
    drains[i] = std::thread([&, i] {
      both.arrive_and_wait();
      found[i] = FindIntermediateD3DWindow(top);
    });
  for (auto& t : drains) t.join();
  EXPECT_EQ(found[0].load(), d3d);
  EXPECT_EQ(found[1].load(), d3d);
  EXPECT_EQ(ctl::Uia::liveObjects(), before + 1);  // the one automation object, nothing else kept

  testsupport::LogCapture log(std::string(), "%v", spdlog::level::trace);
  ctl::Windows::clearCalls();
  EXPECT_TRUE(Run(BlackBorderD3DOperation(), *w));
  RECT r = RectOf(d3d);
  EXPECT_EQ(r.right - r.left, 784);
  EXPECT_EQ(r.bottom - r.top, 562);
  EXPECT_EQ(Calls({"SetWindowPos", "RedrawWindow"}), (std::vector<std::string>{"SetWindowPos", "RedrawWindow"}));
  EXPECT_TRUE(log.containsSubstring("d3d adjusting window"));

  SeededWindows::destroy(d3d);
  EXPECT_EQ(FindIntermediateD3DWindow(top), nullptr);
  EXPECT_TRUE(log.containsSubstring("D3D window not found"));
  uia::Release();
  EXPECT_EQ(ctl::Uia::liveObjects(), before);
}

// Holds the drain that runs it until released.
class Gate : public WindowOperation {
 public:
  Gate(std::latch& entered, std::latch& release, std::atomic<int>& runs)
      : entered_(entered), release_(release), runs_(runs) {}
  bool Execute(Window&, HDWP&) override {
    ++runs_;
    entered_.count_down();
    release_.wait();
    return true;
  }

 private:
  std::latch& entered_;
  std::latch& release_;
  std::atomic<int>& runs_;
};

TEST_F(Operations, TwoDrainsOfOneWindowNeverRunAnOperationTwiceOrTogether) {
  auto w = AppWindow({0, 0, 100, 100});
  std::latch entered(1), release(1);
  std::atomic<int> runs{0};
  w->Queue().Push(std::make_unique<Gate>(entered, release, runs));
  w->Queue().Push(std::make_unique<MoveToPositionOperation>(7, 8));
  bool first = false;
  std::thread client([&] {
    HDWP none = nullptr;
    first = w->ProcessOperationsQueue(none);
  });
  entered.wait();
  HDWP none = nullptr;
  EXPECT_FALSE(w->ProcessOperationsQueue(none));  // the other drain is running
  release.count_down();
  client.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(w->Queue().Size(), 0u);
  EXPECT_EQ(RectOf(w->Identity().hwnd).left, 7);
  EXPECT_EQ(CallsOf("SetWindowPos").size(), 1u);
}

TEST_F(Operations, StartingACaptureCentresTheWindowFirst) {
  auto w = AppWindow(RECT{-400, 50, 400, 650});
  w->StartCapture(false);
  w->WaitForStartCapture();
  EXPECT_EQ(RectOf(w->Identity().hwnd), (RECT{1040, 600, 1840, 1200}));
  w->MoveToVDCenter();  // queued, not run
  EXPECT_EQ(w->Queue().Size(), 1u);
}

TEST_F(Operations, TaskbarsWithTheirEmptyTitlesAreNotTakenForHungWindows) {
  ctl::Shell::seedTaskbars(app);
  testsupport::LogCapture log(std::string(), "%v");
  Manager().RunPass();
  Manager().RunPass();
  EXPECT_TRUE(log.linesContaining("Window may be hung").empty()) << log.dump();
}

// Focus requests run on the manual clock: the 2 s wait passes only when the test moves it.
class Focus : public Operations {
 protected:
  void SetUp() override {
    Operations::SetUp();
    ctl::input::ClearJournal();
    ctl::Clock::manual();
  }
  void TearDown() override {
    detached::CancelAndJoinAll();
    EXPECT_EQ(detached::Running(), 0u);
    ctl::Clock::real();
    Operations::TearDown();
  }
  // Threads blocked with a time-out: the manager's own threads, which may block only after the
  // clock went manual, wait without one and are not counted.
  static std::size_t TimedWaiters() { return testsupport::TimedClockWaiters(); }
  static bool WaitForTimedWaiters(std::size_t n) { return testsupport::WaitForTimedClockWaiters(n); }
};

TEST_F(Focus, AHungWindowGivesUpAfterTwoSecondsStillTellsTheFocusAndClicksNothing) {
  auto w = AppWindow({100, 100, 900, 700});
  SeededWindows::setHung(w->Identity().hwnd, true);
  testsupport::LogCapture log(std::string(), "%v");
  std::atomic<int> result{-1};
  std::size_t before = TimedWaiters();
  std::thread request([&] {
    HDWP none = nullptr;
    result = FocusOperation().Execute(*w, none) ? 1 : 0;
  });
  ASSERT_TRUE(WaitForTimedWaiters(before + 2));  // the request's wait and the blocked focus thread
  ctl::Clock::advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(result.load(), -1);
  ctl::Clock::advance(std::chrono::milliseconds(1));
  request.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(log.contains(fmt::format(
      "[WIN:{}] Focus operation timed out after 2 seconds (target window may be unresponsive)", w->Id())));
  EXPECT_TRUE(log.contains(fmt::format("[WIN:{}] Failed to set focused window id to {}", w->Id(), w->Id())));
  EXPECT_EQ(host->focusedCalls, 1);
  EXPECT_TRUE(ctl::input::MouseEvents().empty());
  // The focus thread is still waiting for the window; teardown joins it once the window answers.
  EXPECT_EQ(detached::Running(), 1u);
  SeededWindows::setHung(w->Identity().hwnd, false);
  ctl::Clock::advance(std::chrono::milliseconds(50));
}

TEST_F(Focus, AFocusThreadThatFailsClicksTheCornerOnceAndPutsTheCursorBack) {
  auto w = AppWindow({100, 120, 900, 700});
  DWORD other = ctl::PseudoProcesses::start(u"C:\\Apps\\other.exe");
  SeededWindow o;
  o.className = u"Other";
  HWND thief = SeededWindows::seed(other, o);
  ctl::Windows::liftForegroundLock(false);
  ctl::Windows::stealForeground(thief);  // another program keeps the foreground
  SetCursorPos(5, 6);
  HDWP none = nullptr;
  EXPECT_FALSE(FocusOperation().Execute(*w, none));
  auto events = ctl::input::MouseEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].flags, MOUSEEVENTF_MOVE);
  EXPECT_EQ(events[0].cursor, (POINT{100, 120}));
  EXPECT_EQ(events[1].flags, MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP);
  EXPECT_EQ(events[1].cursor, (POINT{100, 120}));
  EXPECT_EQ(events[2].flags, MOUSEEVENTF_MOVE);
  EXPECT_EQ(events[2].cursor, (POINT{5, 6}));
  for (const auto& e : events) EXPECT_EQ(e.extraInfo, 0x11111u);
  POINT cursor{};
  GetCursorPos(&cursor);
  EXPECT_EQ(cursor, (POINT{5, 6}));
  EXPECT_EQ(host->focusedCalls, 1);
  EXPECT_EQ(Calls({"SetForegroundWindow", "BringWindowToTop", "SetActiveWindow", "SetFocus"}),
            (std::vector<std::string>{"SetForegroundWindow", "BringWindowToTop", "SetActiveWindow", "SetFocus"}));
  ctl::PseudoProcesses::end(other);
}

TEST_F(Focus, AWindowRestoredFromMinimizedOutsideTheDisplayIsCentredByTheSameDrain) {
  auto w = AppWindow({3000, 100, 3800, 700});
  Manager().RunPass();  // a client window now, last seen at its rectangle
  ASSERT_TRUE(w->IsForwardable());
  HWND h = w->Identity().hwnd;
  ShowWindow(h, SW_MINIMIZE);
  Manager().RunPass();
  testsupport::LogCapture log(std::string(), "%v");
  w->Queue().Push(std::make_unique<FocusOperation>());
  HDWP none = nullptr;
  ASSERT_TRUE(w->ProcessOperationsQueue(none));
  EXPECT_FALSE(IsIconic(h));
  EXPECT_TRUE(log.contains(fmt::format(
      "[WIN:{}] Restored window's last position RECT([3000,100]x[3800,700]) is not in VD — moving to VD center", w->Id())));
  EXPECT_EQ(RectOf(h), (RECT{1040, 600, 1840, 1200}));
  EXPECT_EQ(w->Queue().Size(), 0u);
  EXPECT_TRUE(w->TakeRestoreByFocus());  // left for the restore event to see
  EXPECT_TRUE(ctl::input::MouseEvents().empty());
}

}  // namespace
