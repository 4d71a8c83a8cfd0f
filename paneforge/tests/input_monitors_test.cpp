// The secure-desktop and foreground-elevation monitors, the per-process cache and the integrity
// checks they use.
#include <gtest/gtest.h>

#include <atomic>

#include "input/desktop_monitors.h"
#include "input_test_host.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/detached_work.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/input.h"
#include "w32/ctl/window.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/window.h"
#include "windows/process_access.h"

namespace pf = paneforge;
using namespace w32;

namespace {

using inputtest::RecordingDispatch;

class RecordingEventHandler final : public pf::DisplayNotificationsComponent {
 public:
  bool Initialize() override { return true; }
  bool ReloadDeferred() const override { return deferred.load(); }
  void AllowReloadAndReapply() override { ++reapplied; }
  std::atomic<bool> deferred{false};
  std::atomic<int> reapplied{0};
};

std::vector<std::int32_t> Kinds() {
  std::vector<std::int32_t> out;
  for (const auto& m : inputtest::Messages()) {
    EXPECT_EQ(m.windowId, -1);
    EXPECT_EQ(m.value, 0u);
    out.push_back(m.kind);
  }
  return out;
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inputtest::ClearMessages();
    ctl::Inject::clear();
    ctl::display::SeedLaptop();
    host.dispatch = dispatch;
    host.eventHandler = handler;
  }
  void TearDown() override {
    pf::detached::CancelAndJoinAll();  // a desktop switch's cursor re-centring
    ctl::Inject::clear();
    ctl::input::SwitchDesktop(false);
  }
  // Waits until every thread of the process is blocked again (the monitor handled its event).
  static void Settle() {
    testsupport::WaitForClockWaiters();
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs{std::string(), testsupport::LogCapture::kDefaultPattern, spdlog::level::trace};
  inputtest::TestHost host;
  std::shared_ptr<RecordingDispatch> dispatch = std::make_shared<RecordingDispatch>();
  std::shared_ptr<RecordingEventHandler> handler = std::make_shared<RecordingEventHandler>();
};

}  // namespace

struct ManualClock {
  ManualClock() { ctl::Clock::manual(); }
  ~ManualClock() { ctl::Clock::real(); }
};

TEST_F(MonitorTest, TheSecureDesktopTurnsPassthroughOnCentresTheCursorAndTellsTheClient) {
  ManualClock clock;
  {
    pf::SecureDesktopMonitor monitor(host);
    ASSERT_TRUE(monitor.Initialize());
    EXPECT_TRUE(monitor.Initialize());  // one thread
    EXPECT_EQ(logs.countSubstring("Creating monitor thread"), 1u);

    ctl::input::SwitchDesktop(false);  // ordinary to ordinary: nothing
    ASSERT_TRUE(logs.waitForSubstring("Desktop switch (not secure) from tid=0"));
    EXPECT_TRUE(Kinds().empty());

    SetCursorPos(3, 3);
    ctl::input::SwitchDesktop(true);
    ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 1; }));
    EXPECT_EQ(Kinds(), (std::vector<std::int32_t>{PF_MSG_SECURE_DESKTOP_ENTERED}));
    EXPECT_TRUE(monitor.IsActive());
    EXPECT_TRUE(dispatch->IsPassthrough());
    POINT centre{};
    GetCursorPos(&centre);
    EXPECT_EQ(centre, (POINT{960, 600}));
    // Centred again 100, 400 and 1,100 ms later.
    for (int wait : {100, 300, 700}) {
      SetCursorPos(3, 3);
      ASSERT_TRUE(testsupport::WaitForTimedClockWaiters());
      ctl::Clock::advance(std::chrono::milliseconds(wait));
      POINT p{};
      GetCursorPos(&p);
      EXPECT_EQ(p, centre) << wait;
    }
    EXPECT_EQ(logs.countSubstring("[CenterCursorOnPrimaryMonitor] center=(960,600)"), 4u);

    ctl::input::SwitchDesktop(false);  // gone, no reload deferred
    ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 2; }));
    EXPECT_EQ(Kinds(), (std::vector<std::int32_t>{PF_MSG_SECURE_DESKTOP_ENTERED, PF_MSG_SECURE_DESKTOP_LEFT}));
    EXPECT_EQ(handler->reapplied.load(), 0);

    handler->deferred = true;
    ctl::input::SwitchDesktop(true);
    ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 3; }));
    ctl::input::SwitchDesktop(false);
    ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 4; }));
    ASSERT_TRUE(testsupport::Eventually([&] { return handler->reapplied.load() == 1; }));
    EXPECT_TRUE(logs.containsSubstring("[SecureDesktopMonitor::OnWinEvent] Re-triggering deferred Virelithify"));
    EXPECT_TRUE(monitor.Finalize());
    EXPECT_FALSE(monitor.Finalize());
    EXPECT_FALSE(monitor.IsActive());
  }
}

TEST_F(MonitorTest, NoAdaptorIsOnlyAWarningAndTheCursorAndMessageStillHappen) {
  host.dispatch.reset();
  pf::SecureDesktopMonitor monitor(host);
  ASSERT_TRUE(monitor.Initialize());
  ctl::input::SwitchDesktop(true);
  ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 1; }));
  EXPECT_TRUE(logs.containsSubstring(
      "[SecureDesktopMonitor::OnWinEvent] could not set passthrough: InputDispatchAdaptor is uninitialized"));
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.countSubstring("[CenterCursorOnPrimaryMonitor] center=") == 4; }));
}

TEST_F(MonitorTest, AHookThatCannotBeSetFailsAndALaterStartJoinsTheEndedThread) {
  ctl::Inject::arm({.call = "SetWinEventHook", .code = ERROR_ACCESS_DENIED, .occurrence = ctl::Occurrence::nth(1)});
  pf::SecureDesktopMonitor monitor(host);
  EXPECT_FALSE(monitor.Initialize());
  EXPECT_TRUE(logs.waitForSubstring("Failed to set win event hook. Native error: Access is denied."));
  EXPECT_FALSE(monitor.Finalize());
  EXPECT_TRUE(logs.containsSubstring("[SecureDesktopMonitor::Finalize] Instance already finalized"));
  EXPECT_TRUE(monitor.Initialize());  // no std::terminate: the ended thread is joined first
}

TEST_F(MonitorTest, ElevatedForegroundWindowsSendTwentyNineAndThirty) {
  DWORD high = ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000, .elevated = true});
  DWORD high2 = ctl::PseudoProcesses::start(u"C:\\Windows\\mmc.exe", {.integrity = 0x3000, .elevated = true});
  DWORD medium = ctl::PseudoProcesses::start(u"C:\\Windows\\notepad.exe");
  HWND hHigh = ctl::SeededWindows::seed(high, {.className = u"RegEdit_RegEdit", .title = u"r", .rect = {100, 100, 500, 300}});
  HWND hHigh2 = ctl::SeededWindows::seed(high2, {.className = u"MMCMainFrame", .title = u"m"});
  HWND hMedium = ctl::SeededWindows::seed(medium, {.className = u"Notepad", .title = u"n"});
  pf::ForegroundElevationMonitor monitor(host);
  ASSERT_TRUE(monitor.Initialize());
  EXPECT_TRUE(logs.containsSubstring("[ForegroundElevationMonitor::Initialize] selfPid="));
  EXPECT_TRUE(logs.containsSubstring("selfElevated=no"));

  ctl::Windows::stealForeground(hHigh);
  ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 1; }));
  EXPECT_EQ(Kinds(), (std::vector<std::int32_t>{PF_MSG_ELEVATED_WINDOW_FOCUSED}));
  EXPECT_TRUE(monitor.IsActive());
  EXPECT_TRUE(dispatch->IsPassthrough());
  POINT p{};
  GetCursorPos(&p);
  EXPECT_EQ(p, (POINT{300, 200}));

  ctl::Windows::stealForeground(hHigh2);  // elevated to elevated: nothing
  ASSERT_TRUE(logs.waitForSubstring("[ForegroundElevationMonitor] pid=" + std::to_string(high2)));
  // Our own window: skipped, the flag stays.
  inputtest::OwnTopWindow own;
  ctl::Windows::stealForeground(own.hwnd);
  ASSERT_TRUE(logs.waitForSubstring("[ForegroundElevationMonitor] skip: self pid=" +
                                    std::to_string(GetCurrentProcessId())));
  EXPECT_TRUE(monitor.IsActive());
  // Other objects and null windows are skipped.
  ctl::input::RaiseWinEvent(EVENT_SYSTEM_FOREGROUND, hMedium, -4, 0, 0);
  ASSERT_TRUE(logs.waitForSubstring("[ForegroundElevationMonitor] skip: idObject=-4 (not OBJID_WINDOW)"));
  ctl::input::RaiseWinEvent(EVENT_SYSTEM_FOREGROUND, nullptr, 0, 0, 0);
  ASSERT_TRUE(logs.waitForSubstring("[ForegroundElevationMonitor] skip: null hwnd"));
  EXPECT_EQ(Kinds(), (std::vector<std::int32_t>{PF_MSG_ELEVATED_WINDOW_FOCUSED}));

  ctl::Windows::stealForeground(hMedium);
  ASSERT_TRUE(testsupport::Eventually([] { return inputtest::Messages().size() == 2; }));
  EXPECT_EQ(Kinds(), (std::vector<std::int32_t>{PF_MSG_ELEVATED_WINDOW_FOCUSED, PF_MSG_ELEVATED_WINDOW_UNFOCUSED}));
  EXPECT_FALSE(monitor.IsActive());
  EXPECT_TRUE(dispatch->IsPassthrough());  // the setters decide when it ends
  // The re-centring thread is done before the desktop goes.
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.countSubstring("[CenterCursorOnWindow] hwnd=") == 4; }));
}

TEST_F(MonitorTest, StateQueriesFromOtherThreadsRaceNothing) {
  pf::SecureDesktopMonitor monitor(host);
  ASSERT_TRUE(monitor.Initialize());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)monitor.IsActive();
  });
  for (std::size_t i = 0; i < 20; ++i) {
    ctl::input::SwitchDesktop(i % 2 == 0);
    ASSERT_TRUE(testsupport::Eventually([&] { return inputtest::Messages().size() == i + 1; }));
  }
  stop = true;
  reader.join();
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.countSubstring("[CenterCursorOnPrimaryMonitor] center=") == 40; }));
}

// ---- Cache and integrity ----

TEST(ProcessAccessCache, AnswersAreKeptSixHundredSecondsAndMinusOneNever) {
  ManualClock clock;
  int runs = 0;
  int answer = 1;
  pf::ProcessAccessCache cache([&](DWORD, DWORD) {
    ++runs;
    return answer;
  });
  auto r = cache.Query(1, 42);
  EXPECT_TRUE(r.value && r.valid && r.fresh);
  ctl::Clock::advance(std::chrono::seconds(599));
  r = cache.Query(1, 42);
  EXPECT_TRUE(r.value && r.valid);
  EXPECT_FALSE(r.fresh);
  EXPECT_EQ(runs, 1);
  ctl::Clock::advance(std::chrono::seconds(1));
  answer = -1;  // cannot tell: not stored, the old entry stays
  r = cache.Query(1, 42);
  EXPECT_FALSE(r.valid);
  EXPECT_TRUE(r.fresh);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(cache.Size(), 1u);
  r = cache.Query(1, 43);
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(cache.Size(), 1u);
  answer = 0;
  r = cache.Query(1, 42);
  EXPECT_TRUE(r.valid && r.fresh);
  EXPECT_FALSE(r.value);
}

TEST(ProcessAccessCache, AStoreErasesEntriesAgedTwelveHundredSecondsVisitingAtMostFive) {
  ManualClock clock;
  pf::ProcessAccessCache cache([](DWORD, DWORD) { return 0; });
  cache.Query(1, 10);
  ctl::Clock::advance(std::chrono::seconds(1199));
  cache.Query(1, 11);
  EXPECT_EQ(cache.Size(), 2u);  // 1,199 s: kept
  ctl::Clock::advance(std::chrono::seconds(1));
  cache.Query(1, 12);
  EXPECT_EQ(cache.Size(), 2u);  // 1,200 s: erased

  pf::ProcessAccessCache many([](DWORD, DWORD) { return 1; });
  for (DWORD pid = 100; pid < 107; ++pid) many.Query(1, pid);
  ctl::Clock::advance(std::chrono::seconds(1200));
  many.Query(1, 200);
  EXPECT_GE(many.Size(), 3u);  // eight entries, at most five visited
  EXPECT_LE(many.Size(), 4u);
}

TEST(ProcessIntegrity, LevelsAgainstTheOwnProcess) {
  testsupport::ScopedSimRoot root;
  ctl::Inject::clear();
  DWORD self = GetCurrentProcessId();
  DWORD high = ctl::PseudoProcesses::start(u"C:\\Windows\\regedit.exe", {.integrity = 0x3000});
  DWORD same = ctl::PseudoProcesses::start(u"C:\\Windows\\notepad.exe", {.integrity = 0x2000});
  EXPECT_EQ(pf::GetTokenIntegrityLevel(self), 0x2000u);
  EXPECT_EQ(pf::GetTokenIntegrityLevel(high), 0x3000u);
  EXPECT_EQ(pf::GetProcessIntegrityLevel(self, high), 1);
  EXPECT_EQ(pf::GetProcessIntegrityLevel(self, same), 0);
  // Opens, but the level cannot be read: cannot tell.
  ctl::Inject::arm({.call = "OpenProcessToken", .code = ERROR_ACCESS_DENIED, .occurrence = ctl::Occurrence::nth(2)});
  EXPECT_EQ(pf::GetProcessIntegrityLevel(self, same), -1);
  ctl::Inject::clear();
  // Cannot be opened at all: counts as more privileged.
  ctl::Inject::arm({.call = "OpenProcess", .code = ERROR_ACCESS_DENIED, .match = ctl::ArgEquals(1, std::to_string(same))});
  EXPECT_EQ(pf::GetProcessIntegrityLevel(self, same), 1);
  ctl::Inject::clear();
  ctl::Inject::arm({.call = "OpenProcess", .code = ERROR_ACCESS_DENIED, .match = ctl::ArgEquals(1, std::to_string(self))});
  EXPECT_EQ(pf::GetProcessIntegrityLevel(self, high), -1);
  ctl::Inject::clear();
  auto elevation = pf::IsCurrentProcessElevated();
  EXPECT_TRUE(elevation.known);
  EXPECT_FALSE(elevation.elevated);
  ctl::Inject::arm({.call = "OpenProcessToken", .code = ERROR_ACCESS_DENIED});
  EXPECT_FALSE(pf::IsCurrentProcessElevated().known);
  ctl::Inject::clear();
}
