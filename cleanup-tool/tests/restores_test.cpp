// The restores from the engine's state files, run on their own threads by one cleanup, and the
// touchpad restore skipped when a new session has started meanwhile.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "testsupport/log_capture.h"
#include "w32/com.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/brightness.h"
#include "w32/ctl/display.h"
#include "w32/ctl/module.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/registry.h"
#include "w32/wmi.h"
#include "zelmor_warden.h"

namespace zelmor::testing {
namespace {

class Restores : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    w32::ctl::display::Reset();
    panel = w32::ctl::display::SeedLaptop();
    w32::ctl::Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 1});  // dimmed
    std::ofstream(DataPath("ScreenBrightnessState.json")) << "{\n    \"brightness\": 70\n}";
    w32::ctl::TouchpadSettings::install();
    w32::ctl::TouchpadSettings::seedDefaults();
    for (const auto& id : kIds) w32::ctl::TouchpadSettings::set(id, "Nothing");  // as a session leaves them
    w32::ctl::Registry::seed("HKCU", R"({"Control Panel\\Desktop": {"RestorePreviousStateRecalcBehavior": {"REG_DWORD": 1}}})");
    std::ofstream(DataPath("restoreWindowsSettingState.json")) << "{\n    \"restoreWindowsSetting\": true\n}";
    std::ofstream(DataPath("touchpadGestureSettings.json"))
        << R"({"ThreeFingerSlideEnabled": "SwitchApps", "FourFingerSlideEnabled": "SwitchDesktops",)"
        << R"( "ThreeFingerTapEnabled": "Search", "FourFingerTapEnabled": "ActionCenter"})";
  }
  void TearDown() override {
    w32::ctl::display::Reset();
    Machine::TearDown();
  }
  w32::ctl::display::Seeded panel;
  static w32::DWORD RecalcBehavior() {
    w32::DWORD v = 99, size = sizeof v;
    w32::RegGetValueW(w32::HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"RestorePreviousStateRecalcBehavior",
                      w32::RRF_RT_REG_DWORD, nullptr, &v, &size);
    return v;
  }
  static inline const std::vector<std::string> kIds = {
      "SystemSettings_Input_Touch_ThreeFingerSlideEnabled", "SystemSettings_Input_Touch_FourFingerSlideEnabled",
      "SystemSettings_Input_Touch_ThreeFingerTapEnabled", "SystemSettings_Input_Touch_FourFingerTapEnabled"};
};

TEST_F(Restores, OneCleanupPutsTheSettingsBackAndDeletesTheirFiles) {
  testsupport::LogCapture logs;
  VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false);
  EXPECT_EQ(RecalcBehavior(), 0u);
  EXPECT_EQ(w32::ctl::TouchpadSettings::value(kIds[0]), nlohmann::json("SwitchApps"));
  EXPECT_EQ(w32::ctl::TouchpadSettings::value(kIds[3]), nlohmann::json("ActionCenter"));
  EXPECT_FALSE(fs::exists(DataPath("restoreWindowsSettingState.json")));
  EXPECT_FALSE(fs::exists(DataPath("touchpadGestureSettings.json")));
  EXPECT_TRUE(logs.contains("[] [info] Restore windows setting completed")) << logs.dump();
  EXPECT_TRUE(logs.contains("[] [info] Touchpad gesture restoration completed"));
  EXPECT_TRUE(logs.contains("[] [info] [TouchpadGestures] Restore complete: 4/4 succeeded"));
  EXPECT_TRUE(logs.contains("[] [info] Brightness restoration completed"));
  EXPECT_EQ(w32::ctl::Brightness::levelOf(panel.adapter, panel.targetId), 70u);
  EXPECT_FALSE(fs::exists(DataPath("ScreenBrightnessState.json")));
  EXPECT_TRUE(logs.containsInOrder({"[] [info] [PERF] WaitBrightnessFuture -> started",
                                    "[] [info] [PERF] WaitWindowsSettingFuture -> started",
                                    "[] [info] [PERF] WaitTouchpadFuture -> started"}));
  // No target: process id 0 is never opened.
  EXPECT_FALSE(logs.containsSubstring("Failed to open process")) << logs.dump();
}

// A restore that did not put its values back never reads "completed": the wait logs what was not
// restored, the step fails (the run's exit code with it) and the other restores still finish.
struct NotRestored {
  const char* name;
  std::function<void(const w32::ctl::display::Seeded&)> arrange;
  const char* failure;  // the wait's error line
  const char* step;
  const char* completed;  // the line it must not log
  friend void PrintTo(const NotRestored& c, std::ostream* os) { *os << c.name; }
};

class RestoreFailures : public Restores, public ::testing::WithParamInterface<NotRestored> {};

TEST_P(RestoreFailures, AreReportedAndFailTheRun) {
  GetParam().arrange(panel);
  testsupport::LogCapture logs;
  EXPECT_FALSE(VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false));
  EXPECT_TRUE(logs.contains(std::string("[] [error] ") + GetParam().failure)) << logs.dump();
  EXPECT_TRUE(logs.contains(std::string("[] [error] Cleanup step ") + GetParam().step + " failed"));
  EXPECT_FALSE(logs.containsSubstring(GetParam().completed));
  EXPECT_EQ(logs.countSubstring("[] [error] Cleanup step "), 1u);
  EXPECT_EQ(RecalcBehavior(), 0u);
  EXPECT_TRUE(logs.contains("[] [info] Restore windows setting completed"));
}

const char kBrightnessFailed[] =
    "Brightness restoration failed: the stored brightness was not put back (state file kept)";
const char kGesturesFailed[] =
    "Touchpad gesture restoration failed: gesture settings were not put back (the backup keeps them)";

INSTANTIATE_TEST_SUITE_P(
    Restores, RestoreFailures,
    ::testing::Values(
        NotRestored{"PanelWithoutBrightnessControl",
                    [](const w32::ctl::display::Seeded& p) {
                      w32::ctl::Brightness::seed(p.adapter, p.targetId, {.level = 1});
                    },
                    kBrightnessFailed, "BrightnessRestore (async)", "Brightness restoration completed"},
        NotRestored{"WmiRefusesTheMethod",
                    [](const w32::ctl::display::Seeded&) {
                      w32::ctl::Inject::arm({"IWbemServices::ExecMethod",
                                             static_cast<w32::DWORD>(w32::WBEM_E_ACCESS_DENIED), {},
                                             w32::ctl::Occurrence::every()});
                    },
                    kBrightnessFailed, "BrightnessRestore (async)", "Brightness restoration completed"},
        NotRestored{"OneGestureCannotBeWritten",
                    [](const w32::ctl::display::Seeded&) {
                      w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL),
                                             w32::ctl::ArgEquals(0, "SystemSettings_Input_Touch_FourFingerTapEnabled"),
                                             w32::ctl::Occurrence::every()});
                    },
                    kGesturesFailed, "TouchpadGestureRestore (async)", "Touchpad gesture restoration completed"}),
    [](const ::testing::TestParamInfo<NotRestored>& info) { return std::string(info.param.name); });

// The tool's own process has no settings library: its failed loading is logged once, not once
// per setting, and the backup stays for the next cleanup.
TEST_F(Restores, AMissingSettingsLibraryIsReportedOnceAndTheRunFails) {
  EXPECT_EQ(RunTool(u"-cleanClose -noWindowRestore"), 1u);
  EXPECT_EQ(ToolLogCount("[TouchpadGestures] Cannot load SettingsHandlers_nt.dll (error 126)"), 1u);
  EXPECT_EQ(ToolLogCount("[error] [TouchpadGestures] Failed to restore "), 4u);
  EXPECT_TRUE(ToolLogHas("[info] [TouchpadGestures] Restore complete: 0/4 succeeded"));
  EXPECT_TRUE(ToolLogHas(std::string("[error] ") + kGesturesFailed));
  EXPECT_EQ(ToolLogCount("Touchpad gesture restoration completed"), 0u);
  EXPECT_TRUE(ToolLogHas("[info] Brightness restoration completed"));
  EXPECT_EQ(ToolLogCount("Failed to open process"), 0u);
  EXPECT_TRUE(fs::exists(DataPath("touchpadGestureSettings.json")));
}

// The tool's exit code says that the brightness was not put back; its log never says "completed".
TEST_F(Restores, ABrightnessThatWasNotPutBackEndsTheRunWithExitCodeOne) {
  w32::ctl::Brightness::seed(panel.adapter, panel.targetId, {.level = 1});
  const auto previous = spdlog::default_logger();
  const int code = ZelmorWardenMain(u"ZelmorWarden.exe -cleanClose -noWindowRestore");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(ToolLogHas(std::string("[error] ") + kBrightnessFailed));
  EXPECT_EQ(ToolLogCount("Brightness restoration completed"), 0u);
  EXPECT_TRUE(ToolLogHas("[info] Touchpad gesture restoration completed"));
  EXPECT_TRUE(fs::exists(DataPath("ScreenBrightnessState.json")));
}

TEST_F(Restores, ANewSessionSkipsOnlyTheTouchpadRestore) {
  const w32::DWORD next = Start("Virelith-Next.exe");
  testsupport::LogCapture logs;
  VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false);
  EXPECT_TRUE(logs.contains("[] [info] Skipping touchpad gesture restore — new Virelith process detected (PID " +
                            std::to_string(next) + ")"))
      << logs.dump();
  EXPECT_FALSE(logs.containsSubstring("TouchpadGestureRestore (async)"));
  EXPECT_TRUE(fs::exists(DataPath("touchpadGestureSettings.json")));
  EXPECT_EQ(w32::ctl::TouchpadSettings::value(kIds[0]), nlohmann::json("Nothing"));
  EXPECT_EQ(RecalcBehavior(), 0u);
  EXPECT_EQ(ExitCodeOf(next), w32::STILL_ACTIVE);  // it was not the target
}

// A gesture that cannot be put back is all the backup keeps, and the next cleanup finishes it.
TEST_F(Restores, AGestureThatCannotBePutBackIsAllTheBackupKeeps) {
  w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL),
                         w32::ctl::ArgEquals(0, kIds[2]), w32::ctl::Occurrence::next(1)});
  testsupport::LogCapture logs;
  VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false);
  EXPECT_TRUE(logs.contains("[] [info] [TouchpadGestures] Restore complete: 3/4 succeeded")) << logs.dump();
  std::ifstream in(DataPath("touchpadGestureSettings.json"), std::ios::binary);
  const std::string backup((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(backup, (nlohmann::json{{"ThreeFingerTapEnabled", "Search"}}.dump(4)));
  EXPECT_EQ(w32::ctl::TouchpadSettings::value(kIds[0]), nlohmann::json("SwitchApps"));
  EXPECT_EQ(w32::ctl::TouchpadSettings::value(kIds[2]), nlohmann::json("Nothing"));

  EXPECT_TRUE(VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false));
  EXPECT_EQ(w32::ctl::TouchpadSettings::value(kIds[2]), nlohmann::json("Search"));
  EXPECT_FALSE(fs::exists(DataPath("touchpadGestureSettings.json")));
}

TEST_F(Restores, ABrightnessFileWithoutItsKeyStaysAndTheOtherRestoresGoOn) {
  std::ofstream(DataPath("ScreenBrightnessState.json")) << "{\n    \"level\": 70\n}";
  testsupport::LogCapture logs;
  VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false);
  EXPECT_TRUE(logs.contains("[] [error] [BrightnessManager] Brightness data does not contain brightness key")) << logs.dump();
  EXPECT_TRUE(fs::exists(DataPath("ScreenBrightnessState.json")));
  EXPECT_EQ(w32::ctl::Brightness::levelOf(panel.adapter, panel.targetId), 1u);
  EXPECT_EQ(RecalcBehavior(), 0u);
  EXPECT_TRUE(logs.contains("[] [info] Touchpad gesture restoration completed"));
}

}  // namespace
}  // namespace zelmor::testing
