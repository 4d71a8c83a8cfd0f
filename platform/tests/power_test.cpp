#include <vector>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/power.h"
#include "w32/errors.h"
#include "w32/power.h"
#include "w32/window.h"

using namespace w32;

namespace {

struct Seen {
  GUID setting;
  DWORD length;
  BYTE first;
};
std::vector<Seen> gSeen;
std::vector<std::pair<UINT, WPARAM>> gEvents;  // everything but power-setting records

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if ((msg == WM_POWERBROADCAST && wp != PBT_POWERSETTINGCHANGE) || msg == WM_WTSSESSION_CHANGE ||
      msg == WM_TIMECHANGE || msg == WM_DISPLAYCHANGE)
    gEvents.emplace_back(msg, wp);
  if (msg == WM_POWERBROADCAST && wp == PBT_POWERSETTINGCHANGE) {
    const auto* s = reinterpret_cast<const POWERBROADCAST_SETTING*>(lp);
    gSeen.push_back({s->PowerSetting, s->DataLength, s->Data[0]});
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.clear();
    gEvents.clear();
    ctl::power::Reset();
    ctl::Inject::clear();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Proc;
    wc.lpszClassName = "PowerTestClass";
    RegisterClassExA(&wc);
    window = CreateWindowExA(0, "PowerTestClass", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    DestroyWindow(window);
    ctl::Inject::clear();
  }
  static void Pump() {
    MSG msg{};
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  testsupport::ScopedSimRoot root;
  HWND window = nullptr;
};

}  // namespace

TEST_F(PowerTest, RegistrationIsAnsweredWithTheCurrentValueThenChangesFollow) {
  HPOWERNOTIFY h = RegisterPowerSettingNotification(window, &GUID_LIDSWITCH_STATE_CHANGE, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_TRUE(gSeen[0].setting == GUID_LIDSWITCH_STATE_CHANGE);
  EXPECT_EQ(gSeen[0].length, 4u);
  EXPECT_EQ(gSeen[0].first, 1);  // open

  ctl::power::SetLidOpen(false);
  Pump();
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[1].first, 0);

  ctl::power::SetConsoleDisplayState(0);  // nobody registered for it
  Pump();
  EXPECT_EQ(gSeen.size(), 2u);

  EXPECT_TRUE(UnregisterPowerSettingNotification(h));
  EXPECT_FALSE(UnregisterPowerSettingNotification(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ctl::power::SetLidOpen(true);
  Pump();
  EXPECT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(ctl::power::Registrations(), 1u);
  EXPECT_EQ(ctl::power::Unregistrations(), 1u);
  EXPECT_EQ(ctl::power::ActiveRegistrations(), 0u);
}

TEST_F(PowerTest, NoAnswerWhenTheMachineHasNoLidSwitch) {
  ctl::power::SetAnswerRegistrations(false);
  HPOWERNOTIFY h = RegisterPowerSettingNotification(window, &GUID_LIDSWITCH_STATE_CHANGE, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(h, nullptr);
  Pump();
  EXPECT_TRUE(gSeen.empty());
  UnregisterPowerSettingNotification(h);
}

TEST_F(PowerTest, BadArgumentsAndArmedFailure) {
  EXPECT_EQ(RegisterPowerSettingNotification(nullptr, &GUID_LIDSWITCH_STATE_CHANGE, DEVICE_NOTIFY_WINDOW_HANDLE),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterPowerSettingNotification(window, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  ctl::Inject::arm({.call = "RegisterPowerSettingNotification", .code = ERROR_ACCESS_DENIED});
  EXPECT_EQ(RegisterPowerSettingNotification(window, &GUID_LIDSWITCH_STATE_CHANGE, DEVICE_NOTIFY_WINDOW_HANDLE),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(gSeen.empty());
}

TEST_F(PowerTest, RawRecordsKeepTheirLengthAndTheSessionDisplayStatusHasItsOwnValue) {
  HPOWERNOTIFY h = RegisterPowerSettingNotification(window, &GUID_SESSION_DISPLAY_STATUS, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(h, nullptr);
  gSeen.clear();
  ctl::power::DeliverSettingRecord(GUID_SESSION_DISPLAY_STATUS, {1});
  ctl::power::SetSessionDisplayStatus(0);
  ctl::power::SetConsoleDisplayState(2);  // not registered: nothing arrives
  Pump();
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].length, 1u);
  EXPECT_EQ(gSeen[0].first, 1);
  EXPECT_EQ(gSeen[1].length, 4u);
  EXPECT_EQ(gSeen[1].first, 0);
  EXPECT_TRUE(UnregisterPowerSettingNotification(h));
}

TEST_F(PowerTest, SuspendResumeAndSessionEventsReachOnlyRegisteredWindows) {
  ctl::power::Suspend();
  ctl::power::Lock();
  Pump();
  EXPECT_TRUE(gEvents.empty());

  HPOWERNOTIFY h = RegisterSuspendResumeNotification(window, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION));
  EXPECT_EQ(ctl::power::ActiveSuspendResumeRegistrations(), 1u);
  EXPECT_EQ(ctl::power::ActiveSessionRegistrations(), 1u);
  ctl::power::Suspend();
  ctl::power::Resume({PBT_APMRESUMESUSPEND, PBT_APMRESUMEAUTOMATIC});
  ctl::power::Lock();
  ctl::power::Unlock();
  Pump();
  using E = std::pair<UINT, WPARAM>;
  EXPECT_EQ(gEvents, (std::vector<E>{{WM_POWERBROADCAST, PBT_APMSUSPEND},
                                     {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},
                                     {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                                     {WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK},
                                     {WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK}}));

  EXPECT_TRUE(UnregisterSuspendResumeNotification(h));
  EXPECT_FALSE(UnregisterSuspendResumeNotification(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(WTSUnRegisterSessionNotification(window));
  EXPECT_EQ(ctl::power::ActiveSessionRegistrations(), 0u);
}

TEST_F(PowerTest, SessionAndSuspendRegistrationsCheckTheirWindowAndCanBeFailed) {
  EXPECT_EQ(RegisterSuspendResumeNotification(reinterpret_cast<HANDLE>(0x1234), DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WTSRegisterSessionNotification(reinterpret_cast<HWND>(0x1234), NOTIFY_FOR_THIS_SESSION));
  ctl::Inject::arm({"WTSRegisterSessionNotification", ERROR_ACCESS_DENIED});
  EXPECT_FALSE(WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(PowerTest, BroadcastsReachTopLevelWindowsOfThisProcessButNotMessageOnlyOnes) {
  HWND top = CreateWindowExA(0, "PowerTestClass", "top", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  ctl::power::BroadcastTimeChange();
  ctl::power::BroadcastDisplayChange();
  Pump();
  using E = std::pair<UINT, WPARAM>;
  EXPECT_EQ(gEvents, (std::vector<E>{{WM_TIMECHANGE, 0}, {WM_DISPLAYCHANGE, 32}}));
  DestroyWindow(top);
}
