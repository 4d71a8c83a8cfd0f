// The power listener over the power and session stand-in: what each event tells the client, what
// it does to input and the reload-suppression flags, its fail-open timers and its teardown.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "display_notifications/suppression.h"
#include "display_notifications/windows_event_handler.h"
#include "input_test_host.h"
#include "kernel/plugin_state.h"
#include "power/device_state.h"
#include "testsupport/clock_waiters.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/detached_work.h"
#include "w32/ctl/cfgmgr_notify.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/input.h"
#include "w32/ctl/power.h"
#include "w32/errors.h"
#include "w32/input.h"
#include "w32/power.h"

namespace pf = paneforge;
using namespace std::chrono_literals;
namespace power = w32::ctl::power;

namespace {

// One ordered journal of what reaches input, the client's callbacks and its messages.
std::mutex gJournalMutex;
std::vector<std::string> gJournal;
void Note(std::string s) {
  std::lock_guard g(gJournalMutex);
  gJournal.push_back(std::move(s));
}
std::vector<std::string> Journal() {
  std::lock_guard g(gJournalMutex);
  return gJournal;
}
std::size_t Count(const std::string& entry) {
  auto j = Journal();
  return static_cast<std::size_t>(std::count(j.begin(), j.end(), entry));
}

void OnMessage(Message m) {
  Note("message " + std::to_string(m.kind) + " " + std::to_string(m.windowId) + " " + std::to_string(m.value));
}

const std::u16string kRealMonitorLink =
    u"\\\\?\\DISPLAY#DEL41A8#5&d1a0&0&UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

class JournalDispatch final : public pf::InputDispatchComponent {
 public:
  bool Initialize(std::int32_t, std::int32_t, PFInputCallback, PFInputCallback) override { return true; }
  void SetPassthrough(bool p) override {
    passthrough = p;
    Note(std::string("passthrough ") + (p ? "on" : "off") + (pf::SuspendSuppression() ? " (suppressed)" : ""));
  }
  bool IsPassthrough() const override { return passthrough.load(); }
  void StopGlobalHooksThread() override { Note("hooks stopped"); }
  bool StartGlobalHooksThread() override {
    Note("hooks started cursor " + std::to_string(w32::ctl::input::CursorCount()));
    return true;
  }
  std::atomic<bool> passthrough{false};
};

// Until threads other than the listener, or the named thread, wait with a deadline.
using testsupport::WaitForTimedClockWaiters;
bool WaitForTimedWaiter(const std::string& thread) { return testsupport::WaitForClockWaiter(thread, true); }

class DeviceStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { w32::ctl::Clock::manual(); }
  static void TearDownTestSuite() { w32::ctl::Clock::real(); }
  void SetUp() override {
    {
      std::lock_guard g(gJournalMutex);
      gJournal.clear();
    }
    power::Reset();
    w32::ctl::input::ClearJournal();
    pf::SuspendSuppression() = false;
    pf::DisplayOffSuppression() = false;
    host.messages->SetCallback(&OnMessage);
    host.dispatch = dispatch;
    host.virtualDisplay = vd;
    spdlog::set_level(spdlog::level::info);
  }
  void TearDown() override {
    state.reset();
    pf::detached::CancelAndJoinAll();
    EXPECT_EQ(pf::detached::Running(), 0u);
    pf::GetClientCallbacks().powerSuspend.Clear();
    pf::GetClientCallbacks().powerResume.Clear();
    w32::ctl::Inject::clear();
    power::Reset();
  }
  void Start() {
    state = std::make_unique<pf::DeviceState>(host);
    ASSERT_TRUE(state->Loop());
    // The registrations are answered with the display's current state (on), once per setting.
    ASSERT_TRUE(testsupport::Eventually([] { return Count("message 17 -1 0") == 2; }));
    std::lock_guard g(gJournalMutex);
    gJournal.clear();
  }

  // One suspend and one resume (code 7), handled.
  void SuspendAndResume() {
    power::Suspend();
    power::Resume({w32::PBT_APMRESUMESUSPEND});
    ASSERT_TRUE(testsupport::Eventually([] { return Count("message 12 -1 0") == 1; }));
  }

  testsupport::ScopedSimRoot root_;
  inputtest::TestHost host;
  std::shared_ptr<JournalDispatch> dispatch = std::make_shared<JournalDispatch>();
  std::shared_ptr<inputtest::FakeVirtualDisplay> vd = std::make_shared<inputtest::FakeVirtualDisplay>();
  std::unique_ptr<pf::DeviceState> state;
};

TEST_F(DeviceStateTest, StartsItsListenerRegistersEverythingAndTearsItAllDown) {
  testsupport::LogCapture logs;
  Start();
  EXPECT_TRUE(logs.contains("[] [info] DeviceState::Loop thread completed initialization. success=true"));
  EXPECT_EQ(power::ActiveRegistrations(), 2u);
  EXPECT_EQ(power::ActiveSuspendResumeRegistrations(), 1u);
  EXPECT_EQ(power::ActiveSessionRegistrations(), 1u);
  state->Finalize();
  EXPECT_TRUE(logs.containsInOrder({"[] [info] DeviceState::Finalize() entered",
                                    "[] [info] Sending close message to the power handler messaging window",
                                    "[] [info] Waiting for power hooks thread"}));
  EXPECT_TRUE(logs.contains("[] [info] DeviceState::Loop exited"));
  EXPECT_EQ(power::ActiveRegistrations(), 0u);
  EXPECT_EQ(power::ActiveSuspendResumeRegistrations(), 0u);
  EXPECT_EQ(power::ActiveSessionRegistrations(), 0u);
  EXPECT_FALSE(logs.containsSubstring("Failed to unregister"));
}

TEST_F(DeviceStateTest, SuspendThenATwoCodeResumeReachTheClientInOrderAndTheTimerFailsOpenOnce) {
  pf::GetClientCallbacks().powerSuspend.Set([] { Note("suspend callback"); });
  pf::GetClientCallbacks().powerResume.Set([] { Note("resume callback"); });
  Start();
  testsupport::LogCapture logs;
  power::Suspend();
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 11 -1 0") == 1; }));
  // Passthrough goes on before the flag, the callback runs with the flag set, the message last.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"passthrough on", "suspend callback", "message 11 -1 0"}));
  EXPECT_TRUE(pf::SuspendSuppression());
  EXPECT_TRUE(logs.containsInOrder({"[] [info] Suspending", "[] [info] Calling suspend callback",
                                    "[] [info] Suspend callback returned"}));

  power::Resume({w32::PBT_APMRESUMESUSPEND, w32::PBT_APMRESUMEAUTOMATIC});
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 12 -1 0") == 2; }));
  EXPECT_EQ(Count("resume callback"), 2u);
  EXPECT_TRUE(dispatch->passthrough);  // resume leaves passthrough alone

  // Two display-on timers from the start, two resume timers.
  ASSERT_TRUE(WaitForTimedClockWaiters(4));
  w32::ctl::Clock::advance(15s);
  ASSERT_TRUE(testsupport::Eventually([] { return pf::detached::Running() == 0; }));
  EXPECT_EQ(logs.count("[] [warning] Suspend suppression still set 15s after resume — fail-open clearing it"), 1u);
  EXPECT_FALSE(logs.containsSubstring("Display-off suppression still set"));
  EXPECT_FALSE(pf::SuspendSuppression());
}

TEST_F(DeviceStateTest, AFlagClearedBeforeTheTimerLeavesTheTimersSilent) {
  Start();
  testsupport::LogCapture logs;
  SuspendAndResume();
  pf::SuspendSuppression() = false;  // what PFAllowDisplayReloadAndReapply does
  ASSERT_TRUE(WaitForTimedClockWaiters(3));
  w32::ctl::Clock::advance(15s);
  ASSERT_TRUE(testsupport::Eventually([] { return pf::detached::Running() == 0; }));
  EXPECT_FALSE(logs.containsSubstring("fail-open clearing it"));
}

// Registering answers "on" at once, which starts the display-on timers; a display-off a second later
// is a new hold those timers leave alone, so a monitor event while the display stays off reloads
// nothing. Only a display-on after it lets its own timer fail open.
TEST_F(DeviceStateTest, ADisplayOffRightAfterStartUpStaysSuppressedWhileTheDisplayIsOff) {
  pf::WindowsEventHandler handler(host);
  ASSERT_TRUE(handler.Initialize());
  Start();
  ASSERT_TRUE(WaitForTimedClockWaiters(2));  // the start-up display-on timers
  testsupport::LogCapture logs;
  w32::ctl::Clock::advance(1s);
  power::SetConsoleDisplayState(0);
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 18 -1 0") == 1; }));
  EXPECT_TRUE(pf::DisplayOffSuppression());

  w32::ctl::Clock::advance(15s);  // +16 s: the start-up timers run out
  w32::ctl::CfgMgrNotify::inject(w32::CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, kRealMonitorLink);
  ASSERT_TRUE(WaitForTimedWaiter("Paneforge - Display Reload Thread"));  // its debounce
  w32::ctl::Clock::advance(4s);  // +20 s
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return logs.containsSubstring("Debounce elapsed but suppressed for display-off, skipping"); }))
      << logs.dump();
  EXPECT_TRUE(pf::DisplayOffSuppression());
  EXPECT_FALSE(logs.containsSubstring("Display-off suppression still set"));
  EXPECT_FALSE(logs.containsSubstring("executing Reload/Virelithify"));

  power::SetConsoleDisplayState(1);
  ASSERT_TRUE(WaitForTimedWaiter("Power fail-open timer"));
  w32::ctl::Clock::advance(15s);
  ASSERT_TRUE(testsupport::Eventually([] { return !pf::DisplayOffSuppression(); }));
  EXPECT_EQ(logs.count("[] [warning] Display-off suppression still set 15s after display-on — fail-open clearing it"),
            1u);
}

// The same rule for a suspend that comes again before the first resume's timer ran out.
TEST_F(DeviceStateTest, ASecondSuspendIsNotEndedByTheFirstResumesTimer) {
  Start();
  testsupport::LogCapture logs;
  SuspendAndResume();
  ASSERT_TRUE(WaitForTimedClockWaiters(3));  // two display-on timers from the start, the resume timer
  w32::ctl::Clock::advance(5s);
  power::Suspend();
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 11 -1 0") == 2; }));
  w32::ctl::Clock::advance(15s);  // the first resume's timer wakes
  ASSERT_TRUE(testsupport::Eventually([] { return pf::detached::Running() == 0; }));
  EXPECT_TRUE(pf::SuspendSuppression());
  EXPECT_FALSE(logs.containsSubstring("Suspend suppression still set"));
}

TEST_F(DeviceStateTest, DisplayRecordsOffDimAndMalformed) {
  Start();
  testsupport::LogCapture logs;
  power::DeliverSettingRecord(w32::GUID_CONSOLE_DISPLAY_STATE, {1});
  power::SetConsoleDisplayState(2);
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 19 -1 0") == 1; }));
  EXPECT_TRUE(logs.contains(
      "[] [info] Received display state change event (GUID_CONSOLE_DISPLAY_STATE) with invalid data length: 1"));
  // The short record sent nothing; the dim changed neither input nor a flag.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"message 19 -1 0"}));
  EXPECT_FALSE(dispatch->passthrough);
  EXPECT_FALSE(pf::DisplayOffSuppression());

  power::SetConsoleDisplayState(0);
  power::SetSessionDisplayStatus(0);
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 18 -1 0") == 2; }));
  EXPECT_TRUE(dispatch->passthrough);
  EXPECT_TRUE(pf::DisplayOffSuppression());
  EXPECT_TRUE(logs.contains("[] [info] Received display state change event (GUID_SESSION_DISPLAY_STATUS): Display is off"));
}

TEST_F(DeviceStateTest, LockStopsTheHooksAndUnlockRestartsThemFiveSecondsLater) {
  Start();
  w32::ctl::input::SetCursorCount(-2);
  power::Lock();
  ASSERT_TRUE(testsupport::Eventually([] { return Count("hooks stopped") == 1; }));
  EXPECT_EQ(Journal(), (std::vector<std::string>{"message 13 -1 0", "hooks stopped"}));
  power::Unlock();
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 14 -1 0") == 1; }));
  // The display-on timers and the unlock wait.
  ASSERT_TRUE(WaitForTimedClockWaiters(3));
  EXPECT_EQ(Count("hooks started cursor 0"), 0u);
  EXPECT_TRUE(w32::ctl::input::MouseEvents().empty());
  w32::ctl::Clock::advance(5s);
  ASSERT_TRUE(testsupport::Eventually([] { return Journal().size() == 4; }));
  EXPECT_EQ(Journal().back(), "hooks started cursor 0");
  auto moves = w32::ctl::input::MouseEvents();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].flags, w32::MOUSEEVENTF_MOVE);
  EXPECT_EQ(moves[0].dx, 0u);
  EXPECT_EQ(moves[0].dy, 10u);
  EXPECT_EQ(moves[0].data, 10u);
  EXPECT_EQ(moves[0].extraInfo, 0u);
}

TEST_F(DeviceStateTest, ClockAndTopologyBroadcastsReachTheClientAndTheVirtualDisplay) {
  Start();
  power::BroadcastTimeChange();
  power::BroadcastDisplayChange();
  ASSERT_TRUE(testsupport::Eventually([this] { return vd->refreshes.load() == 1; }));
  EXPECT_EQ(Count("message 20 -1 0"), 1u);
}

TEST_F(DeviceStateTest, WithoutInputTheEventsStillReachTheClient) {
  host.dispatch.reset();
  Start();
  testsupport::LogCapture logs;
  power::Suspend();
  power::Lock();
  ASSERT_TRUE(testsupport::Eventually([] { return Count("message 13 -1 0") == 1; }));
  EXPECT_EQ(Count("message 11 -1 0"), 1u);
  EXPECT_TRUE(logs.contains(
      "[] [warning] [DeviceState::Suspending] could not set passthrough: InputDispatchAdaptor is uninitialized"));
  EXPECT_FALSE(logs.containsSubstring("unhookInput"));
}

TEST_F(DeviceStateTest, AClassThatCannotBeRegisteredFailsTheLoopAndFinalizeOnlyJoins) {
  w32::ctl::Inject::arm({"RegisterClassExW", w32::ERROR_NOT_ENOUGH_MEMORY});
  testsupport::LogCapture logs;
  state = std::make_unique<pf::DeviceState>(host);
  EXPECT_FALSE(state->Loop());
  EXPECT_TRUE(logs.containsSubstring("[] [error] Failed to register window class. Error: "));
  EXPECT_TRUE(logs.contains("[] [info] DeviceState::Loop thread completed initialization. success=false"));
  state->Finalize();
  EXPECT_FALSE(logs.containsSubstring("Sending close message"));
  EXPECT_TRUE(logs.containsSubstring("[] [error] Failed to unregister DeviceState  window class. "));
  EXPECT_EQ(power::ActiveRegistrations(), 0u);
}

}  // namespace
