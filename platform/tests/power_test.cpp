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

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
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
