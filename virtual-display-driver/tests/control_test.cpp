// Control requests of \\.\VirelithVirtualDisplay through WDF requests of the in-process framework.
#include "driver_fixture.h"
#include "w32/display.h"
#include "w32/errors.h"

using namespace w32;
using namespace vddtest;

namespace {

using ControlTest = DriverTest;

TEST_F(ControlTest, ShortEnableCreatesOneMonitorInModeZeroAndKeepsTheGpu) {
  auto before = Status().adapterLuid;
  auto req = Request(1, kOtherLuid, {{2880, 1800, 72}});
  auto r = Enable(req, 24);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Logged("ENABLE_MONITOR: Received request to enable monitors"));
  EXPECT_TRUE(Logged("Reading inputBuffer 24"));
  EXPECT_TRUE(Logged("ENABLE_MONITOR: Buffer too small (24), using defaults"));
  EXPECT_TRUE(Logged("creating 1 virtual displays"));
  ASSERT_EQ(DriverHost::Monitors().size(), 1u);
  auto mode = ctl::display::CurrentModeOf(DriverHost::AdapterLuid(), DriverHost::TargetIdOf(0));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (ctl::display::Mode{1920, 1080, 60}));
  auto s = Status();
  EXPECT_EQ(s.monitors, 1u);
  EXPECT_EQ(s.width, 0u);
  EXPECT_EQ(s.adapterLuid, before);
}

TEST_F(ControlTest, MonitorCountIsClampedToOneThroughSixteen) {
  struct Case {
    std::uint32_t requested;
    std::size_t created;
  };
  for (const Case c : {Case{0, 1}, Case{20, 16}, Case{3, 3}}) {
    ASSERT_EQ(Enable(Request(c.requested, LUID{}, {})).status, 0) << c.requested;
    EXPECT_EQ(DriverHost::Monitors().size(), c.created) << c.requested;
    EXPECT_EQ(Status().monitors, c.created) << c.requested;
  }
  EXPECT_TRUE(Logged("ENABLE_MONITOR: Stopping 16 previous monitors"));
  EXPECT_TRUE(Logged("IddCxMonitorDeparture succeeded for monitor 15"));
}

TEST_F(ControlTest, TargetsPickPreferredModesAndTheLuidPicksTheGpu) {
  auto r = Enable(Request(2, kOtherLuid, {{2880, 1800, 72}, {1920, 1080, 60}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Logged("ENABLE_MONITOR: monitor 0 target resolution 2880x1800 @ 72Hz"));
  EXPECT_TRUE(Logged("ENABLE_MONITOR: monitor 1 target resolution 1920x1080 @ 60Hz"));
  EXPECT_TRUE(Logged("Monitor 0: preferred mode 2880x1800 @ 72Hz at index 14"));
  EXPECT_TRUE(Logged("Monitor 1: preferred mode 1920x1080 @ 60Hz at index 0"));
  EXPECT_TRUE(Logged("Input GPU adapter 24578:0"));
  EXPECT_TRUE(Logged("Checking GPU adapter GPU Arc B 20481:0"));
  EXPECT_TRUE(Logged("Setting GPU adapter to Other"));
  EXPECT_TRUE(Logged("Assigned GPU: Other, LUID: 24578-0"));
  auto s = Status();
  EXPECT_EQ(s.adapterLuid, kOtherLuid);
  EXPECT_EQ(s.width, 2880u);
  EXPECT_EQ(s.height, 1800u);
  EXPECT_EQ(s.refreshRate, 72u);
  auto m1 = ctl::display::CurrentModeOf(DriverHost::AdapterLuid(), DriverHost::TargetIdOf(1));
  ASSERT_TRUE(m1);
  EXPECT_EQ(*m1, (ctl::display::Mode{1920, 1080, 60}));

  // A LUID naming no adapter keeps the earlier choice; a second enable re-creates everything.
  ASSERT_EQ(Enable(Request(1, LUID{0x999, 0}, {})).status, 0);
  EXPECT_EQ(Status().adapterLuid, kOtherLuid);
  EXPECT_TRUE(Logged("ENABLE_MONITOR: Stopping 2 previous monitors"));
}

TEST_F(ControlTest, StatusNeedsFiftyTwoBytes) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {{1920, 1080, 60}})).status, 0);
  auto shortReply = DriverHost::Control(contract::IOCTL_GET_STATUS, nullptr, 0, 51);
  EXPECT_EQ(shortReply.status, static_cast<NTSTATUS>(0xC0000023u));
  EXPECT_EQ(shortReply.information, 0u);
  auto full = DriverHost::Control(contract::IOCTL_GET_STATUS, nullptr, 0, 64);
  EXPECT_EQ(full.status, 0);
  ASSERT_EQ(full.information, 52u);
  contract::DriverStatus s;
  std::memcpy(&s, full.output.data(), sizeof s);
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.monitors, 1u);
  EXPECT_EQ(s.swapChains, 0u);
  EXPECT_EQ(s.width, 1920u);
  for (auto r : s.reserved) EXPECT_EQ(r, 0u);
  EXPECT_TRUE(Logged("GET_STATUS: monitors=1, swapchains=0, textures=0, res=1920x1080@60"));
}

TEST_F(ControlTest, UnknownCodesAndDisableWithoutMonitorsAreInvalidRequests) {
  constexpr NTSTATUS kInvalid = static_cast<NTSTATUS>(0xC0000010u);
  EXPECT_EQ(DriverHost::Control(0x232008, nullptr, 0, 0).status, kInvalid);
  EXPECT_EQ(DriverHost::Control(0x222000, nullptr, 0, 0).status, kInvalid);
  ASSERT_EQ(Enable(Request(1, LUID{}, {{1920, 1080, 60}})).status, 0);
  auto luid = Status().adapterLuid;
  EXPECT_EQ(DriverHost::Control(contract::IOCTL_DISABLE_MONITOR, nullptr, 0, 0).status, 0);
  EXPECT_TRUE(Logged("DISABLE_MONITOR: Stopping 1 monitors"));
  EXPECT_TRUE(Logged("DISABLE_MONITOR: All monitors disabled and cleared"));
  EXPECT_TRUE(DriverHost::Monitors().empty());
  auto s = Status();
  EXPECT_EQ(s.monitors, 0u);
  EXPECT_EQ(s.width, 0u);
  EXPECT_EQ(s.adapterLuid, luid);
  EXPECT_EQ(DriverHost::Control(contract::IOCTL_DISABLE_MONITOR, nullptr, 0, 0).status, kInvalid);
  EXPECT_TRUE(Logged("DISABLE_MONITOR: Stopping 0 monitors"));
  // NOTIFY with nothing enabled changes nothing and succeeds.
  std::uint8_t zeros[8] = {};
  EXPECT_EQ(DriverHost::Control(contract::IOCTL_NOTIFY_SHARED_TEXTURE, zeros, 8, 0).status, 0);
}

// Windows keeps a monitor's device node after it departs: the virtual monitor that comes back on the
// same adapter and target with the same EDID has the device id it had, session after session.
TEST_F(ControlTest, AMonitorEnabledAgainKeepsItsDeviceId) {
  auto deviceId = [] {
    DISPLAY_DEVICEA adapter{};
    adapter.cb = sizeof adapter;
    for (DWORD i = 0; EnumDisplayDevicesA(nullptr, i, &adapter, 0); ++i) {
      DISPLAY_DEVICEA mon{};
      mon.cb = sizeof mon;
      if (std::string(adapter.DeviceString) == "Virelith Virtual Display" &&
          EnumDisplayDevicesA(adapter.DeviceName, 0, &mon, 0))
        return std::string(mon.DeviceID);
    }
    return std::string();
  };
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Enable(Request(1, LUID{}, {{1920, 1080, 60}})).status, 0);
    ids.push_back(deviceId());
    ASSERT_EQ(DriverHost::Control(contract::IOCTL_DISABLE_MONITOR, nullptr, 0, 0).status, 0);
    EXPECT_EQ(deviceId(), "");
  }
  EXPECT_EQ(ids[0].rfind("MONITOR\\LNX0000\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\", 0), 0u) << ids[0];
  EXPECT_EQ(ids, std::vector<std::string>(3, ids[0]));
}

TEST_F(ControlTest, UnreadableInputStillCreatesOneMonitor) {
  DriverHost::Fail("WdfRequestRetrieveInputBuffer", STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Enable(Request(4, LUID{}, {})).status, 0);
  EXPECT_TRUE(Logged("Could not read inputBuffer"));
  EXPECT_EQ(DriverHost::Monitors().size(), 1u);
}

TEST_F(ControlTest, ExceptionInTheHandlerCompletesWithInternalError) {
  DriverHost::Fail("WdfRequestRetrieveInputBuffer", 0, 1, 0, /*throws=*/true);
  EXPECT_EQ(Enable(Request(1, LUID{}, {})).status, static_cast<NTSTATUS>(0xC00000E5u));
  // The next request is served normally.
  EXPECT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
}

TEST_F(ControlTest, FailingMonitorCreationIsTheRequestsStatus) {
  DriverHost::Fail("IddCxMonitorCreate", static_cast<NTSTATUS>(0xC000009Au), 1, 1);
  EXPECT_EQ(Enable(Request(2, LUID{}, {})).status, static_cast<NTSTATUS>(0xC000009Au));
  EXPECT_TRUE(Logged("success create 0"));
  EXPECT_FALSE(Logged("success create 1"));
  EXPECT_EQ(Status().monitors, 2u);
  // The failed slot departs like any other and fails.
  EXPECT_EQ(DriverHost::Control(contract::IOCTL_DISABLE_MONITOR, nullptr, 0, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged("IddCxMonitorDeparture FAILED for monitor 1, NTSTATUS: 0xC000000D"));
}

}  // namespace
