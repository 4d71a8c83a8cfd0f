// The manipulation manager's thread and passes, and the Click-to-Do overlay handler, inside a
// window manager over seeded windows.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "capture/capture_session.h"
#include "displays/topology.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "w32/ctl/display.h"
#include "w32/errors.h"
#include "window_ops_fixture.h"
#include "windows/window_manipulation.h"
#include "windows/window_operations.h"

using namespace w32;
using namespace paneforge;
namespace cd = w32::ctl::display;
using paneforge::testing::WindowOps;
using w32::ctl::SeededWindow;
using w32::ctl::SeededWindows;

namespace {

constexpr RECT kOutside{3000, 100, 3800, 700};  // right of the 2880 x 1800 display
constexpr RECT kCentred{1040, 600, 1840, 1200};

// A window maximized on the laptop's monitor, inside the display, with its frame.
SeededWindow Maximized() {
  SeededWindow max;
  max.className = u"AppWindowClass";
  max.title = u"Maximized";
  max.rect = RECT{0, 0, 1920, 1200};
  max.clientRect = RECT{8, 31, 1912, 1192};
  max.showCmd = SW_SHOWMAXIMIZED;
  return max;
}

class Manipulation : public WindowOps {
 protected:
  void TearDown() override {
    manager.reset();
    WindowOps::TearDown();
  }
  // The manager with a subscriber that records every pass's count.
  WindowManager& Engine(bool includeOwnProcess = false) {
    if (!manager) {
      Manager(includeOwnProcess).Event(WindowEvent::ManipulationPassDone).Subscribe(this, [](void* o, const EventArgument& a) {
        auto* self = static_cast<Manipulation*>(o);
        std::lock_guard<std::mutex> g(self->passLock);
        self->passes.push_back(a.value);
        self->passDone.notify_all();
      });
    }
    return *manager;
  }
  // Waits (real guard 10 s) until `n` manipulation passes have ended.
  bool WaitForPasses(std::size_t n) {
    std::unique_lock<std::mutex> lk(passLock);
    return passDone.wait_for(lk, std::chrono::seconds(10), [&] { return passes.size() >= n; });
  }
  std::size_t Passes() {
    std::lock_guard<std::mutex> g(passLock);
    return passes.size();
  }
  // One window-list pass and the manipulation pass it wakes.
  void Pass() {
    std::size_t before = Passes();
    Engine().RunPass();
    ASSERT_TRUE(WaitForPasses(before + 1));
  }
  // Three window-list passes start the manipulation thread; its first pass ends.
  void Start() {
    Engine().RunPass();
    Engine().RunPass();
    Pass();
  }
  std::shared_ptr<Window> Seed(RECT rect, std::u16string cls = u"AppWindowClass") {
    SeededWindow w;
    w.className = std::move(cls);
    w.title = u"App";
    w.rect = rect;
    return Modelled(SeededWindows::seed(app, w));
  }

  std::mutex passLock;
  std::condition_variable passDone;
  std::vector<std::int32_t> passes;
};

TEST_F(Manipulation, NothingMovesBeforeTheThirdListPassAndTheCentringIsReportedOnce) {
  Engine();
  auto w = Seed(kOutside);  // pass 1
  Engine().RunPass();       // pass 2: the window is a client window now, outside the display
  EXPECT_FALSE(Engine().Manipulation().IsRunning());
  EXPECT_TRUE(Messages(PF_MSG_WINDOWS_MOVED_TO_CENTER).empty());

  Pass();  // pass 3 starts the thread
  EXPECT_TRUE(Engine().Manipulation().IsRunning());
  EXPECT_EQ(RectOf(w->Identity().hwnd), kOutside);  // became a client window before the thread ran
  EXPECT_TRUE(Calls({"SetWindowPos", "DeferWindowPos"}).empty());
  auto centred = Messages(PF_MSG_WINDOWS_MOVED_TO_CENTER);
  ASSERT_EQ(centred.size(), 1u);
  EXPECT_EQ(centred[0].windowId, -1);
  EXPECT_EQ(centred[0].value, 0u);
  Pass();
  Pass();
  EXPECT_EQ(Messages(PF_MSG_WINDOWS_MOVED_TO_CENTER).size(), 1u);
  std::lock_guard<std::mutex> g(passLock);
  EXPECT_EQ(passes, (std::vector<std::int32_t>{1, 2, 3}));
}

TEST_F(Manipulation, ANewClientWindowOutsideTheDisplayIsCentredInTheNextPassBatch) {
  Start();
  SeededWindow w;
  w.className = u"AppWindowClass";
  w.title = u"Plain";
  w.rect = kOutside;
  HWND plain = SeededWindows::seed(app, w);
  SeededWindow special;
  special.className = u"AppWindowClass";
  special.title = u"Desktop app";
  special.rect = kOutside;
  special.props["DesktopAppSpecialPosition"] = 1;
  HWND bottom = SeededWindows::seed(app, special);
  Pass();  // both are added; they become client windows in the next pass
  ctl::Windows::clearCalls();
  Pass();
  // The pass that ended may have been woken before the list pass (the thread takes every wake-up
  // it finds): the one after it moves the windows.
  constexpr RECT kBottom{1040, 1100, 1840, 1700};
  EXPECT_TRUE(testsupport::Eventually([&] { return RectOf(plain) == kCentred && RectOf(bottom) == kBottom; }));
  EXPECT_EQ(RectOf(plain), kCentred);
  EXPECT_EQ(RectOf(bottom), kBottom);
  // Batches that moved nothing come first, if any; the windows move together in one batch.
  std::vector<std::string> calls = Calls({"BeginDeferWindowPos", "DeferWindowPos", "EndDeferWindowPos", "SetWindowPos"});
  while (calls.size() >= 2 && calls[0] == "BeginDeferWindowPos" && calls[1] == "EndDeferWindowPos")
    calls.erase(calls.begin(), calls.begin() + 2);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"BeginDeferWindowPos", "DeferWindowPos", "DeferWindowPos", "EndDeferWindowPos"}));
  auto end = CallsOf("EndDeferWindowPos");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back().value, 2);
  EXPECT_EQ(end.back().target, CallsOf("BeginDeferWindowPos").back().target);
}

TEST_F(Manipulation, AMaximizedClientWindowBecomesNineteenTwentyByTenEightyUnlessFullFrame) {
  SeededWindow max = Maximized();
  HWND restored = SeededWindows::seed(app, max);
  max.title = u"Full frame";  // borderless on the whole monitor
  max.style = WS_POPUP | WS_SYSMENU | WS_VISIBLE;
  max.clientRect = RECT{0, 0, 1920, 1200};
  HWND fullFrame = SeededWindows::seed(app, max);
  testsupport::LogCapture log(std::string(), "%v");
  Engine();
  Start();
  auto w = Engine().GetWindowByHwnd(restored);
  ASSERT_TRUE(w);
  EXPECT_TRUE(log.contains(fmt::format("[WIN:{}] Window is maximized, restoring...", w->Id())));
  RECT r = RectOf(restored);
  EXPECT_EQ(r.right - r.left, 1920);
  EXPECT_EQ(r.bottom - r.top, 1080);
  EXPECT_FALSE(IsZoomed(restored));
  EXPECT_TRUE(IsZoomed(fullFrame));
  EXPECT_EQ(RectOf(fullFrame), (RECT{0, 0, 1920, 1200}));
  EXPECT_EQ(Messages(PF_MSG_WINDOW_MAXIMIZED).size(), 1u);
}

LRESULT OwnProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

TEST_F(Manipulation, WindowsOfThePluginsOwnProcessAreNeverTouched) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = OwnProc;
  wc.lpszClassName = u"OwnAppWindow";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND outside = CreateWindowExW(0, u"OwnAppWindow", u"own", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 3000, 100, 800, 600,
                                 nullptr, nullptr, nullptr, nullptr);
  HWND maximized = CreateWindowExW(0, u"OwnAppWindow", u"own max", WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_MAXIMIZE, 0,
                                   0, 1900, 1100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(outside && maximized);
  Engine(true);
  Start();
  auto own = Engine().GetWindowByHwnd(outside);
  ASSERT_TRUE(own);
  Pass();
  ASSERT_TRUE(own->IsForwardable());  // a client window outside the display, but the plug-in's own
  Engine().Manipulation().MoveToVDCenterIfNeeded(own);
  Pass();
  EXPECT_EQ(own->Queue().Size(), 0u);
  EXPECT_EQ(RectOf(outside), (RECT{3000, 100, 3800, 700}));
  EXPECT_EQ(RectOf(maximized), (RECT{0, 0, 1900, 1100}));
  EXPECT_TRUE(Messages(PF_MSG_WINDOW_MAXIMIZED).empty());
  EXPECT_TRUE(CallsOf("DeferWindowPos").empty());
  manager.reset();
  DestroyWindow(outside);
  DestroyWindow(maximized);
  UnregisterClassW(u"OwnAppWindow", nullptr);
}

TEST_F(Manipulation, RestoresByFocusAreLeftToTheFocusOperationAndOthersAreCentred) {
  Start();
  auto w = Seed(kOutside);
  testsupport::LogCapture log(std::string(), "%v");
  w->SetRestoreByFocus(true);
  Engine().Manipulation().OnWindowRestored(w);
  EXPECT_TRUE(log.contains(
      fmt::format("OnWindowRestored: skipping centering for window {} (FocusOperation handling restore)", w->Id())));
  EXPECT_FALSE(w->TakeRestoreByFocus());
  EXPECT_EQ(w->Queue().Size(), 0u);
  Engine().Manipulation().OnWindowRestored(w);  // its normal rectangle lies outside the display
  EXPECT_EQ(w->Queue().Size(), 1u);
  Pass();
  EXPECT_EQ(RectOf(w->Identity().hwnd), kCentred);
}

TEST_F(Manipulation, TheDesktopAppGoingAwayMakesTheNextPassRecheckEveryWindow) {
  Engine();
  auto outside = Seed(kOutside);
  auto desk = Seed({100, 100, 500, 400}, u"Virelith.DesktopApp");
  EXPECT_EQ(Engine().DesktopAppWindowId(), desk->Id());
  Engine().RunPass();  // the outside window became a client window while nothing was running
  Pass();
  ASSERT_EQ(RectOf(outside->Identity().hwnd), kOutside);

  testsupport::LogCapture log(std::string(), "%v");
  SeededWindows::destroy(desk->Identity().hwnd);
  Pass();
  EXPECT_TRUE(log.contains(fmt::format("WindowManipulationManager::OnDesktopAppRemoved for window {}", desk->Id())));
  EXPECT_TRUE(log.contains("WindowManipulationManager::MoveAllWindowsToCenterIfNeeded"));
  EXPECT_TRUE(log.contains(fmt::format("WindowManipulationManager::MoveToVDCenterIfNeeded for window {}", outside->Id())));
  EXPECT_FALSE(Engine().Manipulation().MoveAllPending());
  Pass();  // the queued centring runs in the next pass's batch
  EXPECT_EQ(RectOf(outside->Identity().hwnd), kCentred);
}

TEST_F(Manipulation, APassThatThrowsIsLoggedAndTheNextPassRunsOn) {
  host->failKind = PF_MSG_WINDOWS_MOVED_TO_CENTER;
  testsupport::LogCapture log(std::string(), "%v");
  for (int i = 0; i < 3; ++i) Engine().RunPass();  // the first pass cannot report the centring
  ASSERT_TRUE(log.waitFor("WindowManipulationManager loop caught an exception: MessageManager is uninitialized"));
  EXPECT_EQ(Passes(), 0u);
  EXPECT_TRUE(Messages(PF_MSG_WINDOWS_MOVED_TO_CENTER).empty());
  host->failKind = -1;
  Pass();
  EXPECT_EQ(Messages(PF_MSG_WINDOWS_MOVED_TO_CENTER).size(), 1u);
}

// A sink of the default logger that breaks the pass writing one line (spdlog hands on what is not
// a standard exception).
struct PassBreaker {};
class BreakingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<bool> armed{false};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("Window is maximized, restoring...") != std::string_view::npos && armed.exchange(false))
      throw PassBreaker{};
  }
  void flush_() override {}
};

TEST_F(Manipulation, APassThatThrowsInsideItsBatchEndsItUnappliedAndSaysSoOnce) {
  auto sink = std::make_shared<BreakingSink>();
  spdlog::default_logger()->sinks().push_back(sink);  // before any thread of the engine logs
  Start();
  auto a = Seed(kOutside);
  Pass();
  Pass();
  ASSERT_EQ(RectOf(a->Identity().hwnd), kCentred);

  // A window known inside the display is maximized (its borders then hang off the display, which a
  // forwardable window may): the next pass restores it.
  SeededWindow later = Maximized();
  later.showCmd = SW_SHOWNORMAL;
  later.rect = RECT{200, 200, 1000, 800};
  HWND maximized = SeededWindows::seed(app, later);
  Pass();
  Pass();
  testsupport::LogCapture log(std::string(), "%v");
  sink->armed = true;
  a->Queue().Push(std::make_unique<MoveToVDBottomOperation>());  // a move for the batch
  SeededWindows::setShowCmd(maximized, SW_SHOWMAXIMIZED);
  Engine().RunPass();
  ASSERT_TRUE(log.waitFor("WindowManipulationManager loop caught a throwable")) << log.dump();
  EXPECT_EQ(log.linesContaining("abandoned, its batch dropped unapplied").size(), 1u);
  EXPECT_EQ(ctl::Windows::openDeferBatches(), 0u);
  EXPECT_EQ(RectOf(a->Identity().hwnd), kCentred);  // dropped with its batch, or never reached

  Pass();  // the next pass runs whole
  EXPECT_EQ(ctl::Windows::openDeferBatches(), 0u);
  manager.reset();
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
}

TEST_F(Manipulation, ClickToDoOverlayIsHiddenOnTheGlassesOnly) {
  cd::SeedGlasses("MRG4100");
  cd::SeedVirtualMonitor({.modes = {{2880, 1800, 60}}, .active = true});
  auto rectOf = [](HMONITOR m) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoA(m, reinterpret_cast<MONITORINFO*>(&mi));
    return mi.rcMonitor;
  };
  RECT glasses{}, vd{};
  EXPECT_TRUE(GetVidorMonitorRect(glasses));
  vd = rectOf(FindVirtualDisplayMonitor().monitor);
  ASSERT_GT(vd.right, vd.left);

  DWORD ctd = ctl::PseudoProcesses::start(u"C:\\Windows\\SystemApps\\ClickToDo.exe");
  auto overlay = [&](RECT on) {
    SeededWindow w;
    w.className = u"ClickToDoOverlay";
    w.title = u"Click to Do";
    w.rect = RECT{on.left + 10, on.top + 10, on.left + 410, on.top + 310};
    return SeededWindows::seed(ctd, w);
  };
  HWND onGlasses = overlay(glasses);
  HWND onVd = overlay(vd);
  HWND onLaptop = overlay(RECT{0, 0, 1920, 1200});
  testsupport::LogCapture log(std::string(), "%v");
  Engine().RunPass();
  EXPECT_FALSE(IsWindowVisible(onGlasses));
  EXPECT_TRUE(IsWindowVisible(onVd));
  EXPECT_TRUE(IsWindowVisible(onLaptop));
  EXPECT_TRUE(log.contains(fmt::format("[ClickToDoOverlayHandler] Hiding CTD overlay on glasses (hwnd={})", fmt::ptr(onGlasses))));
  EXPECT_TRUE(log.contains(fmt::format("[ClickToDoOverlayHandler] Keeping CTD overlay on VD (hwnd={})", fmt::ptr(onVd))));
  EXPECT_TRUE(log.contains(fmt::format("[ClickToDoOverlayHandler] Keeping CTD overlay on laptop (hwnd={})", fmt::ptr(onLaptop))));

  // The laptop's overlay moves to the glasses: hidden when its flags change next.
  SeededWindows::move(onLaptop, RECT{glasses.left + 50, glasses.top + 50, glasses.left + 450, glasses.top + 350});
  Engine().RunPass();
  EXPECT_TRUE(IsWindowVisible(onLaptop));
  log.clear();
  SeededWindows::setCloaked(onLaptop, true);
  Engine().RunPass();
  EXPECT_FALSE(IsWindowVisible(onLaptop));
  EXPECT_TRUE(log.contains(fmt::format("[ClickToDoOverlayHandler] Hiding CTD overlay on glasses (hwnd={})", fmt::ptr(onLaptop))));
  EXPECT_TRUE(log.linesContaining("CTD hwnd=").empty());  // the quiet path
  manager.reset();
  ctl::PseudoProcesses::end(ctd);
}

TEST(CaptureMetrics, TheStatusDocumentShowsExactlyTheEightCounters) {
  auto j = CaptureMetricsJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"captureInstancesActive", "captureInstancesAll", "capturesInLastSecond",
                                            "capturesTotal", "copiesInLastSecond", "copiesTotal", "maxCopiesDurationMicro",
                                            "maxCopiesInFrame"}));
  for (auto it = j.begin(); it != j.end(); ++it) EXPECT_TRUE(it->is_number_integer()) << it.key();
}

}  // namespace
