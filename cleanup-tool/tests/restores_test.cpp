// The restores from the engine's state files, run on their own threads by one cleanup, and the
// touchpad restore skipped when a new session has started meanwhile.
#include <gtest/gtest.h>

#include "fixture.h"
#include "testsupport/log_capture.h"
#include "w32/com.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/brightness.h"
#include "w32/ctl/display.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/registry.h"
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

  VirelithCleanup(w32::PROCESSENTRY32W{}, false, true, false);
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
