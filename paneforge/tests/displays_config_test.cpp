#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "displays/displays.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/display.h"
#include "w32/display.h"

using namespace w32;
using namespace paneforge;
namespace cd = w32::ctl::display;

namespace {

constexpr LUID kIdd = cd::kVirtualDisplayLuid;
constexpr UINT32 kIddTarget = cd::kVirtualMonitorTarget;

bool HasLine(const testsupport::LogCapture& logs, const std::string& level, const std::string& text) {
  for (const auto& l : logs.linesContaining(text))
    if (l.ends_with("[" + level + "] " + text)) return true;
  return false;
}

class Displays : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    laptop = cd::SeedLaptop();
    glasses = cd::SeedGlasses("MRG4100", true, {1920, 1080, 90});
  }
  void TearDown() override {
    cd::Reset();
    ctl::Clock::real();
  }
  DisplayConfigInfo IddRecord() {
    auto infos = FindDisplayConfigInfosByFriendlyName(u"IDD HDR");
    EXPECT_TRUE(infos && infos->size() == 1);
    return infos->front();
  }

  testsupport::ScopedSimRoot root;
  cd::Seeded laptop, glasses;
};

TEST_F(Displays, PathsAndModesRetryWhenTheConfigurationGrows) {
  testsupport::LogCapture logs;
  cd::ChangeBeforeNextQuery([] { cd::SeedExternalMonitor(); });
  auto pm = GetPathsAndModes(kQueryActive);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->paths.size(), 3u);
  EXPECT_EQ(pm->modes.size(), 9u);

  // Any other query error counts as an empty configuration.
  cd::Fail("QueryDisplayConfig", 31);
  pm = GetPathsAndModes(kQueryActive);
  ASSERT_TRUE(pm);
  EXPECT_TRUE(pm->paths.empty());
  EXPECT_TRUE(HasLine(logs, "error", "Failed to query display config. Error code: 31"));
  cd::Fail("GetDisplayConfigBufferSizes", 87);
  EXPECT_FALSE(GetPathsAndModes(kQueryActive));
  EXPECT_TRUE(HasLine(logs, "error", "Failed to get display config buffer sizes"));
}

TEST_F(Displays, UnnamedMonitorsNeverBecomeRecords) {
  cd::MonitorSpec anon;
  anon.adapter = cd::kGpuLuid;
  anon.targetId = 0x1300;
  anon.edid = cd::MakeEdid("ABC1234", "");
  anon.modes = {{1920, 1080, 60}};
  anon.active = true;
  cd::AddMonitor(anon);
  auto active = GetPathsAndModes(kQueryActive);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->paths.size(), 3u);  // kept with active-only flags
  auto all = GetPathsAndModes(kQueryAll);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->paths.size(), 2u);  // dropped otherwise
  auto infos = GetDisplayConfigInfos(kQueryActive);
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0].FriendlyName(), u"NE140WUM-N6G");
  EXPECT_EQ((*infos)[1].FriendlyName(), u"VIDOR Glasses");
  EXPECT_EQ((*infos)[1].sourceMode.position.x, 1920);
  EXPECT_EQ((*infos)[1].sourceMode.width, 1920u);
  EXPECT_EQ(DisplayConfigInfoToString((*infos)[1]),
            u"Friendly name: VIDOR Glasses, GDI path: \\\\.\\DISPLAY2, source adapter: [0::d1a0, id=1], target datapter: "
            u"[0::d1a0, id=4608]");
  nlohmann::json j = (*infos)[0];
  EXPECT_TRUE(j.contains("sourceMode"));
  EXPECT_TRUE(j.contains("path") && j.contains("target") && j.contains("source"));
}

TEST_F(Displays, DeviceLookups) {
  cd::SeedExternalMonitor("Other", "MRG4101", {2560, 1440, 60});
  auto found = GetDisplayDeviceByDeviceID("MRG4100");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_STREQ((*found)[0].DeviceName, "\\\\.\\DISPLAY2");
  EXPECT_TRUE(GetDisplayDeviceByDeviceID("MRG41")->empty());  // prefix up to the backslash only
  EXPECT_TRUE(GetDisplayDeviceByDeviceID("MRG3136")->empty());

  cd::SeedVirtualMonitor();
  testsupport::LogCapture logs;
  auto dev = GetDisplayDeviceByName("Virelith Virtual Display");
  ASSERT_TRUE(dev);
  EXPECT_STREQ(dev->DeviceName, "\\\\.\\DISPLAY5");
  EXPECT_EQ(logs.linesContaining("Matched display device \\\\.\\DISPLAY5. {\"Display Device\":").size(), 1u) << logs.dump();
  EXPECT_FALSE(GetDisplayDeviceByName("Virelith"));

  auto settings = GetCurrentMonitorSettings("\\\\.\\DISPLAY2");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->isActive);
  EXPECT_EQ(settings->devMode.dmDisplayFrequency, 90u);
  auto idd = GetCurrentMonitorSettings("\\\\.\\DISPLAY5");
  ASSERT_TRUE(idd);
  EXPECT_FALSE(idd->isActive);
  auto current = GetCurrentDisplaysInfo();
  ASSERT_EQ(current.size(), 3u);
  EXPECT_TRUE(current[0].isPrimary);
  EXPECT_EQ(current[1].originalPosition.x, 1920);

  DISPLAYCONFIG_PATH_INFO path{};
  DISPLAYCONFIG_MODE_INFO src{}, tgt{};
  ASSERT_TRUE(GetDisplayModesByGdiName("\\\\.\\DISPLAY2", path, src, tgt));
  EXPECT_EQ(src.sourceMode.position.x, 1920);
  EXPECT_EQ(tgt.targetMode.targetVideoSignalInfo.vSyncFreq.Numerator, 90u);
  EXPECT_FALSE(GetDisplayFromActivePaths("\\\\.\\DISPLAY5"));
  EXPECT_TRUE(HasLine(logs, "error", "[__GetDisplayFromActivePaths] display \\\\.\\DISPLAY5 not found"));

  HMONITOR primary = MonitorFromPoint(POINT{1, 1}, MONITOR_DEFAULTTONULL);
  EXPECT_FLOAT_EQ(GetMonitorScalingRatio(primary), 1.0f);
  EXPECT_FLOAT_EQ(GetMonitorScalingRatio(nullptr), 1.0f);
  cd::Fail("GetMonitorInfoA", 1461);
  EXPECT_FLOAT_EQ(GetMonitorScalingRatio(primary), 1.0f);
  EXPECT_EQ(logs.linesContaining("[warning] GetMonitorScalingRatio failed: ").size(), 1u);
}

TEST_F(Displays, OnlyTheFirstMonitorOfAnAdapterIsLookedAt) {
  // Clone the glasses onto the laptop's source: they become that device's second monitor.
  auto pm = GetPathsAndModes(kQueryActive);
  ASSERT_TRUE(pm && pm->paths.size() == 2u);
  for (auto& p : pm->paths) {
    p.sourceInfo.modeInfoIdx = 0xFFFF0000u;
    p.targetInfo.modeInfoIdx = 0xFFFFFFFFu;
  }
  pm->paths[1].sourceInfo.id = pm->paths[0].sourceInfo.id;
  ASSERT_EQ(SetDisplayConfig(2, pm->paths.data(), 0, nullptr,
                             SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_ALLOW_CHANGES | SDC_VIRTUAL_MODE_AWARE),
            0);
  DISPLAY_DEVICEA mon{};
  mon.cb = sizeof mon;
  ASSERT_TRUE(EnumDisplayDevicesA("\\\\.\\DISPLAY1", 1, &mon, 0));
  EXPECT_EQ(std::string(mon.DeviceID).rfind("MONITOR\\MRG4100\\", 0), 0u);
  auto found = GetDisplayDeviceByDeviceID("MRG4100");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// Runs the wait on its own thread and drives the manual clock in 100 ms steps.
class WaitDriver {
 public:
  WaitDriver(DISPLAY_DEVICEA dev, int timeoutMs) {
    thread_ = std::thread([this, dev, timeoutMs] {
      result_ = WaitForDisplayConfigInfoByDisplayDevice(dev, u"IDD HDR", timeoutMs, kQueryAll);
      done_ = true;
    });
  }
  // Waits (real guard) until the thread sleeps, checks it sleeps 100 ms, then advances.
  bool Step() {
    for (auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !done_ && std::chrono::steady_clock::now() < guard;) {
      auto ws = ctl::Clock::waiters();
      if (ws.size() == 1) {
        auto wait = ws[0].deadline - steady_clock::now();
        if (wait != std::chrono::milliseconds(100)) {
          ADD_FAILURE() << "sleeps " << wait.count() << " ns";
          return false;
        }
        ctl::Clock::advance(std::chrono::milliseconds(100));
        ++steps_;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::optional<DisplayConfigInfo> Finish() {
    while (!done_ && Step()) {
    }
    thread_.join();
    return result_;
  }
  int steps() const { return steps_; }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::optional<DisplayConfigInfo> result_;
  int steps_ = 0;
};

TEST_F(Displays, WaitPollsEvery100msUntilTheTimeOut) {
  ctl::Clock::manual();
  cd::SeedVirtualMonitor({.publishDevicePath = false});  // the device path is never published
  auto dev = GetDisplayDeviceByName("Virelith Virtual Display");
  ASSERT_TRUE(dev);
  testsupport::LogCapture logs;
  WaitDriver w(*dev, 5000);
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(w.steps(), 50);
  EXPECT_TRUE(HasLine(logs, "info",
                      "[WaitForDisplayConfigInfoByDisplayDevice] Waiting for display 'IDD HDR' at GDI path "
                      "'\\\\.\\DISPLAY5' to be fully populated (timeout=5000ms, interval=100ms, flags=0x11)"));
  auto listings = logs.linesContaining("not found yet. Queried displays:");
  ASSERT_EQ(listings.size(), 6u);
  for (int n : {1, 10, 20, 30, 40, 50})
    EXPECT_TRUE(HasLine(logs, "info",
                        "[WaitForDisplayConfigInfoByDisplayDevice] Attempt " + std::to_string(n) +
                            ": Display 'IDD HDR' at '\\\\.\\DISPLAY5' not found yet. Queried displays:"))
        << n;
  EXPECT_EQ(logs.count("[] [info]   - 'IDD HDR' at '\\\\.\\DISPLAY5' (path populated: no)"), 6u);
  EXPECT_TRUE(HasLine(logs, "error",
                      "[WaitForDisplayConfigInfoByDisplayDevice] Timeout waiting for display 'IDD HDR' at "
                      "'\\\\.\\DISPLAY5' after 51 attempts (5000ms)"));
}

TEST_F(Displays, WaitFindsADisplayPublishedLate) {
  ctl::Clock::manual();
  cd::SeedVirtualMonitor({.publishDevicePath = false});
  auto dev = GetDisplayDeviceByName("Virelith Virtual Display");
  ASSERT_TRUE(dev);
  testsupport::LogCapture logs;
  WaitDriver w(*dev, 5000);
  // Four polls (at 0, 100, 200 and 300 ms) see no device path; the fifth finds it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Step());
  cd::PublishDevicePath(kIdd, kIddTarget);
  auto found = w.Finish();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GdiName(), u"\\\\.\\DISPLAY5");
  EXPECT_FALSE(found->MonitorDevicePath().empty());
  EXPECT_EQ(logs.linesContaining("Found fully populated display 'IDD HDR' at '\\\\.\\DISPLAY5' after 5 attempts (400ms). "
                                 "monitorDevicePath='\\\\?\\DISPLAY#LNX0000#")
                .size(),
            1u)
      << logs.dump();
}

TEST_F(Displays, ActivateDisplaySuppliesADenseTopologyAndIsSeenByAnotherProcess) {
  // The glasses sit on source 2 after the external monitor between them went away.
  cd::Reset();
  laptop = cd::SeedLaptop();
  cd::SeedExternalMonitor();
  glasses = cd::SeedGlasses();
  cd::SetAvailable(cd::kGpuLuid, 0x1101, false);
  ASSERT_EQ(cd::GdiNameOf(cd::kGpuLuid, glasses.targetId), "\\\\.\\DISPLAY3");
  ASSERT_EQ(cd::TopologyId(), static_cast<UINT32>(DISPLAYCONFIG_TOPOLOGY_EXTEND));
  cd::SeedVirtualMonitor();
  cd::ClearJournal();

  testsupport::LogCapture logs;
  PathIdentifier id{};
  ASSERT_TRUE(ActivateDisplay(IddRecord(), &id, 90));
  auto calls = cd::SetDisplayConfigCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].flags, 0xA050u);
  EXPECT_EQ(calls[1].flags, 0xA090u);
  EXPECT_TRUE(calls[1].modesNull);
  ASSERT_EQ(calls[1].paths.size(), 3u);
  const auto& p = calls[1].paths;
  EXPECT_EQ(p[0].targetInfo.id, laptop.targetId);
  EXPECT_EQ(p[0].sourceInfo.id, 0u);
  EXPECT_EQ(p[1].targetInfo.id, glasses.targetId);
  EXPECT_EQ(p[1].sourceInfo.id, 1u);  // renumbered densely
  EXPECT_EQ(p[2].targetInfo.id, kIddTarget);
  EXPECT_EQ(p[2].sourceInfo.id, 0u);  // its own adapter starts at 0
  for (UINT32 i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i].sourceInfo.modeInfoIdx, 0xFFFF0000u | i);
    EXPECT_EQ(p[i].targetInfo.modeInfoIdx, 0xFFFFFFFFu);
    EXPECT_TRUE(p[i].flags & DISPLAYCONFIG_PATH_ACTIVE);
  }
  EXPECT_EQ(p[2].targetInfo.refreshRate.Numerator, 90u);
  EXPECT_EQ(p[2].targetInfo.refreshRate.Denominator, 1u);
  EXPECT_EQ(p[1].targetInfo.refreshRate.Numerator, 90u);  // left as queried
  EXPECT_TRUE(id.adapterId == kIdd);
  EXPECT_EQ(id.sourceId, 0u);
  EXPECT_TRUE(cd::IsActive(kIdd, kIddTarget));
  EXPECT_EQ(cd::CurrentModeOf(kIdd, kIddTarget)->hz, 90u);
  EXPECT_TRUE(HasLine(logs, "info", "[ActivateDisplay] SetDisplayConfig VALIDATE succeeded"));
  EXPECT_TRUE(HasLine(logs, "info", "[ActivateDisplay] Number of paths: 3, number of ignored paths: 4"));
  EXPECT_TRUE(HasLine(logs, "info", "[ActivateDisplay] Display activated successfully. Topology: 4"));
  EXPECT_TRUE(logs.containsInOrder({"[] [info] [ActivateDisplay] Dumping paths and modes. Pre-modifications: ",
                                    "[] [info] [ActivateDisplay] Dumping paths and modes. Post-modifications: "}));
  auto dumps = logs.linesContaining("[info] JSON[PathsAndModes]{\"displays\":[");
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_NE(dumps[1].find("\"deviceName\":\"IDD HDR\""), std::string::npos) << dumps[1];
  EXPECT_NE(dumps[0].find("\"deviceName\":\"IDD HDR\""), std::string::npos) << dumps[0];  // the copy before the change
  EXPECT_TRUE(HasLine(logs, "info",
                      "[ActivateDisplay] #3 Activating display Friendly name: IDD HDR, GDI path: \\\\.\\DISPLAY5, source "
                      "adapter: [0::a100, id=0], target datapter: [0::a100, id=257]"));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto infos = GetDisplayConfigInfos(kQueryActive);
    bool seen = false;
    if (infos)
      for (const auto& i : *infos) seen = seen || i.FriendlyName() == u"IDD HDR";
    ::_exit(seen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Displays, ActivateGoesOnWhenTheValidationFailsAndTheApplyDecides) {
  cd::SeedVirtualMonitor();
  testsupport::LogCapture logs;
  PathIdentifier id{};
  cd::Fail({"SetDisplayConfig", 1610, 0, 1, std::nullopt, SDC_VALIDATE});
  EXPECT_TRUE(ActivateDisplay(IddRecord(), &id, 60));
  EXPECT_EQ(logs.linesContaining("[ActivateDisplay] SetDisplayConfig VALIDATE failed. Error code: 1610. ").size(), 1u);
  cd::ClearJournal();
  cd::Fail({"SetDisplayConfig", 31, 0, 1, std::nullopt, SDC_APPLY});
  EXPECT_FALSE(ActivateDisplay(IddRecord(), &id, 60));
  EXPECT_EQ(logs.linesContaining("[ActivateDisplay] SetDisplayConfig APPLY failed. Error code: 31. ").size(), 1u);
  EXPECT_FALSE(ActivateDisplay(IddRecord(), nullptr, 60));
  EXPECT_TRUE(HasLine(logs, "error", "[ActivateDisplay] pIdentifier must be set when activating a display"));
}

TEST_F(Displays, DeactivateDisplay) {
  cd::SeedVirtualMonitor();
  DisplayConfigInfo rec = IddRecord();
  testsupport::LogCapture logs;
  EXPECT_TRUE(DeactivateDisplay(rec));  // not active: nothing to apply
  EXPECT_TRUE(cd::SetDisplayConfigCalls().empty());
  EXPECT_TRUE(HasLine(logs, "error",
                      "[DeactivateDisplay] Display Friendly name: IDD HDR, GDI path: \\\\.\\DISPLAY5, source adapter: "
                      "[0::a100, id=0], target datapter: [0::a100, id=257] not found. Must already be deactivated"));
  PathIdentifier id{};
  ASSERT_TRUE(ActivateDisplay(rec, &id, 60));
  cd::ClearJournal();
  auto active = GetDisplayConfigInfos(kQueryActive);
  ASSERT_TRUE(active && active->size() == 3u);
  EXPECT_TRUE(DeactivateDisplay((*active)[2]));
  auto calls = cd::SetDisplayConfigCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].flags, 0xA050u);
  EXPECT_EQ(calls[1].flags, 0xA090u);
  ASSERT_EQ(calls[1].paths.size(), 3u);
  EXPECT_FALSE(calls[1].paths[2].flags & DISPLAYCONFIG_PATH_ACTIVE);
  EXPECT_FALSE(cd::IsActive(kIdd, kIddTarget));
  EXPECT_TRUE(HasLine(logs, "info", "[DeactivateDisplay] Display deactivated successfully. New topology: 0x4"));
}

TEST_F(Displays, ToggleDeviceActivationWaitsThenActivates) {
  cd::SeedVirtualMonitor();
  auto dev = GetDisplayDeviceByName("Virelith Virtual Display");
  ASSERT_TRUE(dev);
  PathIdentifier id{};
  EXPECT_TRUE(ToggleDeviceActivation(u"IDD HDR", *dev, true, &id, 60));
  EXPECT_TRUE(cd::IsActive(kIdd, kIddTarget));
  EXPECT_TRUE(ToggleDeviceActivation(u"IDD HDR", *dev, false, nullptr, 60));
  EXPECT_FALSE(cd::IsActive(kIdd, kIddTarget));
}

TEST_F(Displays, ModeChangesAndTopology) {
  testsupport::LogCapture logs;
  // Already extended: no change is made.
  EXPECT_EQ(ExtendDisplays(false), 4);
  EXPECT_TRUE(cd::SetDisplayConfigCalls().empty());
  EXPECT_EQ(GetCurrentTopology(), 4);

  EXPECT_FALSE(SetDisplayFrequency("\\\\.\\DISPLAY2", 0));
  EXPECT_TRUE(HasLine(logs, "error", "[SetDisplayFrequency] Invalid frequency: 0"));
  EXPECT_TRUE(SetDisplayFrequency("\\\\.\\DISPLAY2", 60));
  EXPECT_EQ(cd::CurrentModeOf(cd::kGpuLuid, glasses.targetId)->hz, 60u);
  EXPECT_EQ(cd::SetDisplayConfigCalls().back().flags, 0x86A0u);

  EXPECT_FALSE(SetDisplayResolution("\\\\.\\DISPLAY2", 1234, 567, 60).has_value());
  EXPECT_TRUE(HasLine(logs, "warning", "Failed to find resolution 1234x567 at frequency 60 for path \\\\.\\DISPLAY2"));
  auto r = SetDisplayResolution("\\\\.\\DISPLAY2", 3840, 1080, 90);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(cd::CurrentModeOf(cd::kGpuLuid, glasses.targetId)->width, 3840u);
  EXPECT_EQ(cd::PositionOf(cd::kGpuLuid, glasses.targetId)->x, 1920);  // position kept
  auto cds = cd::ChangeDisplaySettingsCalls();
  ASSERT_EQ(cds.size(), 2u);
  EXPECT_EQ(cds[0].flags, CDS_UPDATEREGISTRY | CDS_NORESET);
  EXPECT_EQ(cds[0].mode->dmFields, 0x580020u);
  EXPECT_EQ(cds[1].device, "");

  EXPECT_TRUE(SetRefreshRate("\\\\.\\DISPLAY2", 60));
  EXPECT_EQ(cd::CurrentModeOf(cd::kGpuLuid, glasses.targetId)->hz, 60u);
  EXPECT_TRUE(HasLine(logs, "info", "[SetRefreshRate] Successfully set refresh rate to 60 Hz for \\\\.\\DISPLAY2"));
  EXPECT_FALSE(SetRefreshRate("\\\\.\\DISPLAY2", 75));
  EXPECT_TRUE(HasLine(logs, "error", "[SetRefreshRate] ChangeDisplaySettingsEx failed with error code: -2"));

  // Arrangement: the glasses go below the laptop.
  auto infos = GetDisplayConfigInfos(kQueryActive);
  ASSERT_TRUE(infos);
  (*infos)[1].sourceMode.position = POINTL{0, 1200};
  EXPECT_TRUE(ApplyDisplayArrangement(*infos));
  EXPECT_EQ(cd::PositionOf(cd::kGpuLuid, glasses.targetId)->y, 1200);
  infos->pop_back();
  EXPECT_FALSE(ApplyDisplayArrangement(*infos));
  EXPECT_TRUE(HasLine(logs, "error", "Number of displays in the configuration does not match the number of active displays"));

  EXPECT_EQ(DisplayConfigErrorText(1234), "Unknown error code: 1234");
  EXPECT_EQ(DisplayConfigErrorText(1610), "The requested path configuration is invalid (ERROR_BAD_CONFIGURATION)");
}

}  // namespace
