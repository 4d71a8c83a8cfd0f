// Driver device, adapter and monitors under the in-process framework: device-add order and
// failures, D0 entry, the mode table and mode reports, EDIDs.
#include <algorithm>

#include "driver_fixture.h"
#include "w32/errors.h"

using namespace w32;
using namespace vddtest;

namespace {

using DeviceTest = DriverTest;

bool JournalHas(const std::string& prefix) {
  for (auto& l : DriverHost::Journal())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(DeviceTest, FailingDeviceAddStepReturnsItsStatusAndRunsNoLaterStep) {
  DriverHost::Stop();
  struct Step {
    const char* call;
    const char* later;  // journal line a later step would leave
  };
  const Step steps[] = {
      {"IddCxDeviceInitConfig", "WdfDeviceCreate"},
      {"WdfDeviceCreate", "IddCxDeviceInitialize"},
      {"IddCxDeviceInitialize", "WdfDeviceCreateSymbolicLink"},
      {"WdfDeviceCreateSymbolicLink", "D0Entry"},
  };
  for (const auto& s : steps) {
    DriverHost::ClearJournal();
    DriverHost::Fail(s.call, static_cast<NTSTATUS>(0xC0000017u));
    EXPECT_EQ(DriverHost::Start(&DriverEntry), static_cast<NTSTATUS>(0xC0000017u)) << s.call;
    EXPECT_FALSE(JournalHas(s.later)) << s.call;
    EXPECT_FALSE(DriverHost::Started()) << s.call;
  }
  DriverHost::ClearJournal();
  ASSERT_EQ(DriverHost::Start(&DriverEntry), 0);
  EXPECT_TRUE(JournalHas("D0Entry(5)"));
  EXPECT_EQ(DriverHost::SymbolicLinks(), std::vector<std::u16string>{u"VirelithVirtualDisplay"});
}

TEST_F(DeviceTest, D0EntryInitialisesTheAdapterEveryTime) {
  EXPECT_TRUE(Logged("D0Entry: PreviousState=5"));
  EXPECT_TRUE(Logged("InitAdapter: calling IddCxAdapterInitAsync"));
  EXPECT_TRUE(Logged("InitAdapter: IddCxAdapterInitAsync returned 0x00000000"));
  EXPECT_TRUE(Logged("AdapterInitFinished: AdapterInitStatus=0x00000000"));
  ASSERT_EQ(DriverHost::D0Entry(WdfPowerDeviceD3), 0);
  EXPECT_TRUE(Logged("D0Entry: PreviousState=4"));
  EXPECT_EQ(CountLogged("InitAdapter: IddCxAdapterInitAsync returned 0x00000000"), 2);
}

TEST_F(DeviceTest, FailedAdapterInitLeavesNoAdapterAndMonitorCreationFails) {
  DriverHost::Stop();
  DriverHost::Fail("IddCxAdapterInitAsync", static_cast<NTSTATUS>(0xC0000001u));
  ASSERT_EQ(DriverHost::Start(&DriverEntry), 0);
  EXPECT_TRUE(Logged("InitAdapter: IddCxAdapterInitAsync returned 0xC0000001"));
  auto r = Enable(Request(1, LUID{}, {}));
  EXPECT_EQ(r.status, STATUS_INVALID_HANDLE);
  EXPECT_TRUE(DriverHost::Monitors().empty());
  EXPECT_FALSE(Logged("success create 0"));
}

TEST_F(DeviceTest, ModeTableHasTheFiftyFourModesInOrderAfterEveryDeviceAdd) {
  for (int round = 0; round < 2; ++round) {
    auto modes = vdd::ModeTable();
    ASSERT_EQ(modes.size(), 54u);
    auto is = [&](std::size_t i, std::uint32_t w, std::uint32_t h, std::uint32_t r) {
      return modes[i].width == w && modes[i].height == h && modes[i].refreshRate == r;
    };
    EXPECT_TRUE(is(0, 1920, 1080, 60));
    EXPECT_TRUE(is(11, 2880, 1200, 72));
    EXPECT_TRUE(is(12, 2880, 900, 72));
    EXPECT_TRUE(is(14, 2880, 1800, 72));
    EXPECT_TRUE(is(43, 8640, 3600, 72));
    EXPECT_TRUE(is(47, 8640, 3600, 120));
    EXPECT_TRUE(is(50, 1920, 1080, 60));
    EXPECT_TRUE(is(53, 1920, 1080, 144));
    DriverHost::Stop();
    ASSERT_EQ(DriverHost::Start(&DriverEntry), 0);
  }
}

TEST_F(DeviceTest, PreferredModeFollowsTheMonitorTarget) {
  struct Case {
    vdd::MonitorTarget target;
    std::uint32_t expected;
    const char* line;  // "" when nothing is logged
  };
  const Case cases[] = {
      {{2880, 1800, 72}, 14, "Monitor 0: preferred mode 2880x1800 @ 72Hz at index 14"},
      {{2880, 1800, 60}, 0, "Monitor 0: target resolution 2880x1800 @ 60Hz not in mode list, using default mode 0"},
      {{1920, 1080, 0}, 0, "Monitor 0: preferred mode 1920x1080 @ 0Hz at index 0"},
      {{0, 0, 0}, 0, ""},
  };
  for (const auto& c : cases) {
    auto before = LogLines().size();
    {
      std::lock_guard lk(vdd::State().mutex);
      vdd::State().targets[0] = c.target;
    }
    EXPECT_EQ(vdd::FindPreferredModeIndex(0), c.expected);
    auto lines = LogLines();
    if (*c.line) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.line);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
  EXPECT_EQ(vdd::FindPreferredModeIndex(16), 0u);
  std::lock_guard lk(vdd::State().mutex);
  vdd::State().targets[0] = {};
}

TEST_F(DeviceTest, MonitorDescriptionParseAnswersSizeQueriesAndFillsAllModes) {
  std::vector<std::uint8_t> edid(vdd::kEdidTemplate.begin(), vdd::kEdidTemplate.end());
  vdd::PatchEdidSerialAndChecksum(edid, 3);
  IDDCX_MONITOR_DESCRIPTION desc{sizeof(IDDCX_MONITOR_DESCRIPTION), IDDCX_MONITOR_DESCRIPTION_TYPE_EDID,
                                 static_cast<UINT>(edid.size()), edid.data()};
  std::vector<IDDCX_MONITOR_MODE> modes(60);
  IDARG_OUT_PARSEMONITORDESCRIPTION out{};
  IDARG_IN_PARSEMONITORDESCRIPTION in{desc, 0, modes.data()};
  EXPECT_EQ(vdd::ParseMonitorDescription(&in, &out), STATUS_SUCCESS);
  EXPECT_EQ(out.MonitorModeBufferOutputCount, 54u);
  in.MonitorModeBufferInputCount = 10;
  EXPECT_EQ(vdd::ParseMonitorDescription(&in, &out), STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Logged("ParseMonitorDescription(V1): returning 0xC0000023 (buffer query)"));
  in.MonitorModeBufferInputCount = 54;
  ASSERT_EQ(vdd::ParseMonitorDescription(&in, &out), STATUS_SUCCESS);
  EXPECT_TRUE(Logged("ParseMonitorDescription(V1): monitorIndex=3, inputCount=54, modeCount=54"));
  EXPECT_TRUE(Logged("ParseMonitorDescription(V1): returning SUCCESS, 54 modes populated"));
  // Mode 0, 1920x1080 at 60: clock = 60 * 1084 * 1084 + 1000.
  const auto& s = modes[0].MonitorVideoSignalInfo;
  EXPECT_EQ(modes[0].Origin, IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR);
  EXPECT_EQ(s.pixelRate, 60ull * 1084 * 1084 + 1000);
  EXPECT_EQ(s.vSyncFreq.Numerator, 60u * 1084 * 1084 + 1000);
  EXPECT_EQ(s.vSyncFreq.Denominator, 1084u * 1084);
  EXPECT_EQ(s.totalSize.cx, 1924u);
  EXPECT_EQ(s.AdditionalSignalInfo.videoStandard, 255u);
  EXPECT_EQ(s.scanLineOrdering, DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE);

  // A short target-mode buffer reports the count, copies nothing and still succeeds.
  std::vector<IDDCX_TARGET_MODE2> targets(54);
  IDARG_IN_QUERYTARGETMODES2 qin{desc, 5, targets.data()};
  IDARG_OUT_QUERYTARGETMODES qout{};
  EXPECT_EQ(vdd::MonitorQueryTargetModes(nullptr, &qin, &qout), STATUS_SUCCESS);
  EXPECT_EQ(qout.TargetModeBufferOutputCount, 54u);
  EXPECT_EQ(targets[0].Size, 0u);
  qin.TargetModeBufferInputCount = 54;
  ASSERT_EQ(vdd::MonitorQueryTargetModes(nullptr, &qin, &qout), STATUS_SUCCESS);
  EXPECT_EQ(targets[14].TargetVideoSignalInfo.targetVideoSignalInfo.pixelRate, 72ull * 2880 * 1800);
  EXPECT_EQ(targets[14].BitsPerComponent.Rgb, IDDCX_BITS_PER_COMPONENT_8 | IDDCX_BITS_PER_COMPONENT_10);
}

TEST_F(DeviceTest, EdidCarriesTheMonitorIndexAndAValidChecksum) {
  for (std::uint32_t i : {0u, 1u, 3u, 15u}) {
    std::vector<std::uint8_t> edid(vdd::kEdidTemplate.begin(), vdd::kEdidTemplate.end());
    vdd::PatchEdidSerialAndChecksum(edid, i);
    EXPECT_EQ(edid[12], i);
    EXPECT_EQ(edid[127], static_cast<std::uint8_t>((0x85 - i) & 0xFF));
    unsigned sum = 0;
    for (int k = 0; k < 128; ++k) sum += edid[k];
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_TRUE(std::equal(edid.begin() + 128, edid.end(), vdd::kEdidTemplate.begin() + 128));
    EXPECT_EQ(vdd::MonitorContainerId(i).Data4[7], i);
  }
  EXPECT_EQ(vdd::kEdidTemplate[8], 0x31);
  EXPECT_EQ(vdd::kEdidTemplate[9], 0xD8);
  EXPECT_EQ(std::string(vdd::kEdidTemplate.begin() + 77, vdd::kEdidTemplate.begin() + 84), "IDD HDR");
  EXPECT_EQ(vdd::kEdidTemplate[255], 0xC6);
  // Short data is left alone.
  std::vector<std::uint8_t> shortEdid(100, 0);
  vdd::PatchEdidSerialAndChecksum(shortEdid, 7);
  EXPECT_EQ(shortEdid[12], 0);
}

TEST_F(DeviceTest, MonitorsArriveInTheTopologyWithTheDriversIdentity) {
  ASSERT_EQ(Enable(Request(1, LUID{}, {{2880, 1800, 72}})).status, 0);
  auto monitors = DriverHost::Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  UINT target = DriverHost::TargetIdOf(0);
  auto mode = w32::ctl::display::CurrentModeOf(DriverHost::AdapterLuid(), target);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->width, 2880u);
  EXPECT_EQ(mode->height, 1800u);
  EXPECT_EQ(mode->hz, 72u);
  EXPECT_TRUE(Logged("success create 0"));
  char line[128];
  std::snprintf(line, sizeof line, "IddCxMonitorArrival succeeded for monitor 0, OsAdapterLuid: %x:%x",
                static_cast<unsigned>(DriverHost::AdapterLuid().HighPart), DriverHost::AdapterLuid().LowPart);
  EXPECT_TRUE(Logged(line));
}

TEST_F(DeviceTest, OlderFrameworkGetsTheFirstCallbackSet) {
  DriverHost::Stop();
  DriverHost::SetFrameworkVersion(4);
  DriverHost::ClearJournal();
  ASSERT_EQ(DriverHost::Start(&DriverEntry), 0);
  EXPECT_TRUE(JournalHas("IddCxDeviceInitConfig callbacks=V1"));
  ASSERT_EQ(Enable(Request(1, LUID{}, {})).status, 0);
  EXPECT_TRUE(Logged("ParseMonitorDescription(V1): returning SUCCESS, 54 modes populated"));
  EXPECT_TRUE(Logged("MonitorQueryModes(V1): returning SUCCESS"));
  DriverHost::AssignSwapChain(0);
  EXPECT_TRUE(Logged("AdapterCommitModes: PathCount=1"));
  EXPECT_TRUE(Logged("  Path[0]: flags=0x3"));
  DriverHost::Stop();
  DriverHost::SetFrameworkVersion(10);
  ASSERT_EQ(DriverHost::Start(&DriverEntry), 0);
}

TEST_F(DeviceTest, DefaultModesAreNeverExpected) {
  IDARG_OUT_GETDEFAULTDESCRIPTIONMODES out{};
  EXPECT_EQ(vdd::MonitorGetDefaultModes(nullptr, nullptr, &out), STATUS_NOT_IMPLEMENTED);
  EXPECT_TRUE(Logged("MonitorGetDefaultModes: UNEXPECTED CALL (should not happen with EDID-based monitors)"));
  IDARG_OUT_QUERYTARGET_INFO info{};
  EXPECT_EQ(vdd::AdapterQueryTargetInfo(nullptr, nullptr, &info), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<UINT>(info.TargetCaps), 2u);
  EXPECT_EQ(static_cast<UINT>(info.DitheringSupport.Rgb), 4u);
}

}  // namespace
