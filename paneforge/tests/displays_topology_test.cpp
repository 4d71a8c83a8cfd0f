#include <cstring>

#include <gtest/gtest.h>

#include "displays/topology.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/display.h"
#include "w32/errors.h"

using namespace w32;
using namespace paneforge;
namespace cd = w32::ctl::display;

namespace {

bool HasLine(const testsupport::LogCapture& logs, const std::string& level, const std::string& text) {
  for (const auto& l : logs.linesContaining(text))
    if (l.ends_with("[" + level + "] " + text)) return true;
  return false;
}

class Topology : public ::testing::Test {
 protected:
  void SetUp() override { cd::Reset(); }
  void TearDown() override { cd::Reset(); }
  testsupport::ScopedSimRoot root;
};

TEST_F(Topology, SpecialDisplaysAreToldApart) {
  cd::SeedLaptop();
  cd::SeedGlasses("MRG3136");
  cd::SeedVirtualMonitor({.modes = {{2880, 1800, 60}}, .active = true, .dpiRecommendedPercent = 200});
  auto infos = GetDisplayConfigInfos(kQueryActive);
  ASSERT_TRUE(infos && infos->size() == 3u);
  EXPECT_FALSE(IsVidorDisplayConfig((*infos)[0]));
  EXPECT_TRUE(IsVidorDisplayConfig((*infos)[1]));
  EXPECT_TRUE(IsVirtualDisplayByGdiName(*infos, "\\\\.\\DISPLAY5"));
  EXPECT_FALSE(IsVirtualDisplayByGdiName(*infos, "\\\\.\\DISPLAY1"));
  EXPECT_TRUE(IsRealDisplayInConfigs(*infos, "\\\\.\\DISPLAY1"));
  EXPECT_FALSE(IsRealDisplayInConfigs(*infos, "\\\\.\\DISPLAY2"));
  EXPECT_FALSE(IsRealDisplayInConfigs(*infos, "\\\\.\\DISPLAY5"));
  EXPECT_FALSE(IsRealDisplayInConfigs(*infos, "\\\\.\\DISPLAY9"));

  auto vd = FindVirtualDisplayMonitor();
  EXPECT_EQ(vd.gdiDeviceName, "\\\\.\\DISPLAY5");
  EXPECT_NE(vd.monitorDeviceId.find("LNX0000"), std::string::npos);
  EXPECT_DOUBLE_EQ(vd.scaleFactor, 2.0);
  auto g = FindVidorMonitor();
  EXPECT_EQ(g.gdiDeviceName, "\\\\.\\DISPLAY2");
  RECT r{};
  ASSERT_TRUE(GetVidorMonitorRect(r));
  EXPECT_EQ(r, (RECT{1920, 0, 3840, 1080}));
  EXPECT_EQ(BuildMonitorMap().size(), 3u);
}

TEST_F(Topology, MonitorLookupsWithoutTheSpecialDisplays) {
  cd::SeedLaptop();
  testsupport::LogCapture logs;
  EXPECT_TRUE(FindVirtualDisplayMonitor().gdiDeviceName.empty());
  RECT r{1, 2, 3, 4};
  EXPECT_FALSE(GetVidorMonitorRect(r));
  EXPECT_EQ(r, (RECT{1, 2, 3, 4}));
  EXPECT_TRUE(HasLine(logs, "info", "couldn't find the monitor"));
  // An unreadable scale keeps the monitor at 1.0.
  cd::Fail("GetScaleFactorForMonitor", E_FAIL);
  auto ms = EnumerateMonitors();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_DOUBLE_EQ(ms[0].scaleFactor, 1.0);
  EXPECT_TRUE(HasLine(logs, "error", "Failed to retrieve monitor's scale factor. Returned: -2147467259"));
  EXPECT_DOUBLE_EQ(EnumerateMonitors()[0].scaleFactor, 1.5);
}

TEST_F(Topology, GlassesModeAndRefreshToggle) {
  cd::SeedLaptop();
  auto g = cd::SeedGlasses("MRG4100", true, {1920, 1080, 90});
  EXPECT_TRUE(CheckVIdorMonitor(false));
  EXPECT_FALSE(CheckVIdorMonitor(true));

  struct Case {
    UINT32 from, to;
  };
  for (Case c : {Case{90, 60}, Case{60, 90}, Case{72, 90}}) {
    cd::SeedGlasses("MRG4100", true, {1920, 1080, c.from});
    testsupport::LogCapture logs;
    EXPECT_TRUE(ToggleVidorMonitorFreq()) << c.from;
    EXPECT_EQ(cd::CurrentModeOf(g.adapter, g.targetId)->hz, c.to);
    EXPECT_TRUE(HasLine(logs, "info",
                        "[ToggleVidorMonitorFreq] Setting display frequency from " + std::to_string(c.from) + " to " +
                            std::to_string(c.to) + " for monitor \\\\.\\DISPLAY2"));
  }

  cd::SeedGlasses("MRG4100", true, {3840, 1080, 60});
  testsupport::LogCapture logs;
  EXPECT_TRUE(CheckVIdorMonitor(true));
  EXPECT_FALSE(CheckVIdorMonitor(false));
  EXPECT_FALSE(ToggleVidorMonitorFreq());
  EXPECT_TRUE(HasLine(logs, "info", "[ToggleVidorMonitorFreq] Vidor monitor in 3D, skipping toggle frequency"));
  EXPECT_EQ(cd::CurrentModeOf(g.adapter, g.targetId)->hz, 60u);

  // Inactive glasses never count.
  cd::SeedGlasses("MRG4100", false, {1920, 1080, 90});
  EXPECT_FALSE(CheckVIdorMonitor(false));
  EXPECT_FALSE(ToggleVidorMonitorFreq());
  EXPECT_TRUE(HasLine(logs, "info", "[ToggleVidorMonitorFreq] Could not find Vidor monitor in 2D"));
}

TEST_F(Topology, DpiScaleAsRelativeSteps) {
  cd::MonitorSpec m;
  m.adapter = cd::kGpuLuid;
  cd::SeedLaptop({1920, 1200, 60}, 150);  // creates the adapter
  m.adapter = cd::kGpuLuid;
  m.targetId = 0x1100;
  m.edid = cd::MakeEdid("BOE0A1C", "Panel");
  m.tech = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL;
  m.modes = {{1920, 1200, 60}};
  m.active = true;
  m.position = POINT{0, 0};
  m.dpiRecommendedPercent = 150;  // minimum step -2
  m.dpiMaxPercent = 300;          // maximum step +5
  m.dpiPercent = 175;             // current step +1
  cd::AddMonitor(m);
  DPIScalingInfo info = GetDPIScalingInfo(cd::kGpuLuid, 0);
  EXPECT_EQ(info.minimum, 100);
  EXPECT_EQ(info.maximum, 300);
  EXPECT_EQ(info.current, 175);
  EXPECT_EQ(info.recommended, 150);
  EXPECT_TRUE(info.valid);

  struct Case {
    UINT32 percent;
    bool result;
    std::optional<INT32> step;  // the set packet's step, none when nothing is sent
  };
  const Case cases[] = {{200, true, 2}, {175, true, std::nullopt}, {400, true, 5}, {110, false, std::nullopt}, {100, true, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    cd::ClearJournal();
    testsupport::LogCapture logs;
    EXPECT_EQ(SetDPIScaling(cd::kGpuLuid, 0, c.percent), c.result);
    std::vector<cd::DeviceInfoCall> sets;
    for (auto& call : cd::DeviceInfoCalls())
      if (call.set) sets.push_back(call);
    if (!c.step) {
      EXPECT_TRUE(sets.empty());
      if (!c.result) {
        EXPECT_TRUE(HasLine(logs, "error", "[SetDPIScaling] cannot find dpi value!"));
      }
      continue;
    }
    ASSERT_EQ(sets.size(), 1u);
    std::vector<BYTE> want = {0xFC, 0xFF, 0xFF, 0xFF, 0x18, 0x00, 0x00, 0x00, 0xA0, 0xD1, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    std::memcpy(want.data() + 20, &*c.step, 4);
    EXPECT_EQ(sets[0].packet, want);
    // The new scale is read back on the next request; restore 175 %.
    ASSERT_TRUE(SetDPIScaling(cd::kGpuLuid, 0, 175));
  }

  cd::Fail({"DisplayConfigGetDeviceInfo", 31, 0, 1, DISPLAYCONFIG_DEVICE_INFO_GET_DPI_SCALE});
  testsupport::LogCapture logs;
  info = GetDPIScalingInfo(cd::kGpuLuid, 0);
  EXPECT_FALSE(info.valid);
  EXPECT_EQ(info.current, 100);
  EXPECT_TRUE(HasLine(logs, "error", "[GetDPIScalingInfo] DisplayConfigGetDeviceInfo failed. error = 31"));
}

TEST_F(Topology, CloneMirrorsThePrimaryOntoTheFirstExternalDisplay) {
  cd::SeedLaptop();
  cd::SeedGlasses();
  testsupport::LogCapture logs;
  EXPECT_TRUE(SetupCloneExternalMonitorTopology());
  EXPECT_TRUE(cd::SetDisplayConfigCalls().empty());
  EXPECT_TRUE(HasLine(logs, "info", "[SetupCloneExternalMonitorTopology] No external display found, nothing to clone"));

  auto ext = cd::SeedExternalMonitor("DELL U2720Q", "DEL41A8", {2560, 1440, 60}, true, 0x1101);
  cd::SeedExternalMonitor("LG 27UL850", "GSM5B7F", {2560, 1440, 60}, true, 0x1102);
  EXPECT_TRUE(SetupCloneExternalMonitorTopology());
  auto calls = cd::SetDisplayConfigCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, 0x84A0u);
  EXPECT_TRUE(calls[0].modesNull);
  ASSERT_EQ(calls[0].paths.size(), 4u);
  const auto& p = calls[0].paths;
  // The first external display (path 2) takes the laptop's source and clone group.
  EXPECT_EQ(p[2].targetInfo.id, ext.targetId);
  EXPECT_EQ(p[2].sourceInfo.id, p[0].sourceInfo.id);
  EXPECT_TRUE(p[2].sourceInfo.adapterId == p[0].sourceInfo.adapterId);
  EXPECT_EQ(p[2].sourceInfo.modeInfoIdx, 0xFFFF0000u);
  for (UINT32 i : {0u, 1u, 3u}) EXPECT_EQ(p[i].sourceInfo.modeInfoIdx, 0xFFFF0000u | i);
  for (const auto& path : p) EXPECT_EQ(path.targetInfo.modeInfoIdx, 0xFFFFFFFFu);
  EXPECT_EQ(cd::TopologyId(), static_cast<UINT32>(DISPLAYCONFIG_TOPOLOGY_CLONE));
  EXPECT_TRUE(HasLine(logs, "info", "[SetupCloneExternalMonitorTopology] Primary: NE140WUM-N6G, External: DELL U2720Q"));
  EXPECT_TRUE(HasLine(logs, "info", "[SetupCloneExternalMonitorTopology] Clone topology applied successfully"));

  cd::Reset();
  EXPECT_FALSE(SetupCloneExternalMonitorTopology());
  EXPECT_TRUE(HasLine(logs, "error", "[SetupCloneExternalMonitorTopology] Could not find primary display"));
}

}  // namespace
