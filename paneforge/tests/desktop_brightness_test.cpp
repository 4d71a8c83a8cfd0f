// The panel's brightness around a session: dimmed through WMI or DDC/CI, the level before kept in
// its state file, and put back, through the engine's wrappers on the product's services.
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop_state/brightness_manager.h"
#include "kernel/components.h"
#include "plugin/engine.h"
#include "testsupport/full_disk.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/ctl/brightness.h"
#include "w32/ctl/com.h"
#include "w32/ctl/display.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/files.h"
#include "w32/thread.h"
#include "w32/wmi.h"

namespace paneforge {
namespace {

namespace fs = std::filesystem;
namespace ctl = w32::ctl;
namespace cd = w32::ctl::display;
using ctl::Brightness;

ComponentFactory BrightnessOnly() {
  ComponentFactory f;
  f.desktopState = [] { return MakeDesktopState(); };
  return f;
}

class BrightnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(StatePath().parent_path());
    panel = cd::SeedLaptop();
    ASSERT_TRUE(Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 70}));
    Brightness::clearJournal();
  }
  void TearDown() override {
    ctl::Inject::clear();
    Brightness::setWmiReturnValue(std::nullopt);
    // Every call releases what it took.
    EXPECT_EQ(Brightness::livePhysicalMonitors(), 0u);
    EXPECT_EQ(Brightness::liveWmiObjects(), 0u);
    EXPECT_EQ(ctl::Com::initCount(w32::GetCurrentThreadId()), 0);
    EXPECT_TRUE(ctl::Com::faults().empty());
  }

  static fs::path StatePath() { return fs::path(w32::NativePath(BrightnessManager::GetStateFilePath())); }
  static std::string StateFile() {
    std::ifstream in(StatePath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteState(const std::string& text) { std::ofstream(StatePath(), std::ios::binary) << text; }
  std::optional<w32::UINT32> Panel() const { return Brightness::levelOf(panel.adapter, panel.targetId); }
  static void FailWmi(const char* step) {
    ctl::Inject::arm({step, static_cast<w32::DWORD>(w32::WBEM_E_ACCESS_DENIED)});
  }

  testsupport::ScopedSimRoot root;
  cd::Seeded panel;
  Paneforge engine{"", BrightnessOnly()};
};

TEST_F(BrightnessTest, SaveDimsThePanelAndKeepsTheLevelBefore) {
  testsupport::LogCapture log(std::string(), "[%l] %v");
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(Panel(), 1u);
  EXPECT_EQ(StateFile(), "{\n    \"brightness\": 70\n}");
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] WMI GetAndSetBrightness succeeded: old=70, new=1"));
  // A second save with the panel still dimmed (a client restarted mid-session) keeps the stored
  // level and only dims.
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(StateFile(), "{\n    \"brightness\": 70\n}");
  EXPECT_EQ(Panel(), 1u);
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] Keeping the stored brightness 70"));
  ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(false));
  EXPECT_EQ(Panel(), 70u);  // the user's own
  EXPECT_TRUE(fs::exists(StatePath()));

  WriteState("{\n    \"brightness\": 70\n}");
  ASSERT_TRUE(engine.GetDesktopState().DimDisplayBrightness());
  EXPECT_EQ(Panel(), 1u);
  EXPECT_EQ(StateFile(), "{\n    \"brightness\": 70\n}");  // dimming leaves the file alone
  ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_EQ(Panel(), 70u);
  EXPECT_FALSE(fs::exists(StatePath()));
  ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));  // no file: nothing to do
  EXPECT_EQ(log.countSubstring("[info] [BrightnessManager] Restoring brightness"), 3u);
  EXPECT_FALSE(log.containsSubstring("[warning]"));
}

TEST_F(BrightnessTest, StoredValuesGoThroughTheCheckedConversion) {
  struct Case {
    const char* stored;
    w32::UINT32 set;
  };
  const Case cases[] = {{"250", 100}, {"-5", 100}, {"1e300", 100}, {"-1e300", 100}, {"42.9", 42},
                        {"true", 1},  {"false", 0}, {"0", 0},       {"100.0", 100}, {"18446744073709551615", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 55}));
    Brightness::clearJournal();
    WriteState(std::string("{\"other\": \"x\", \"brightness\": ") + c.stored + "}");
    testsupport::LogCapture log(std::string(), "[%l] %v");
    ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));
    EXPECT_EQ(Panel(), c.set);
    ASSERT_EQ(Brightness::changes().size(), 1u);
    EXPECT_EQ(Brightness::changes()[0].level, c.set);
    EXPECT_TRUE(log.contains("[info] [BrightnessManager] Read brightness from JSON: " + std::to_string(c.set)));
    EXPECT_FALSE(fs::exists(StatePath()));
  }
}

TEST_F(BrightnessTest, AnUnusableStateFileFailsAndStays) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"{\"level\": 70}", "[error] [BrightnessManager] Brightness data does not contain brightness key"},
      {"[70]", "[error] [BrightnessManager] Brightness data does not contain brightness key"},
      {"{\"brightness\": \"70\"}", "[error] [BrightnessManager] Failed to set brightness from JSON"},
      {"{\"brightness\": null}", "[error] [BrightnessManager] Failed to set brightness from JSON"},
      {"{not json", "[error] [BrightnessManager] Failed to set brightness from JSON"},
      {"", "[error] [BrightnessManager] Failed to set brightness from JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteState(c.text);
    testsupport::LogCapture log(std::string(), "[%l] %v");
    EXPECT_FALSE(engine.GetDesktopState().RestoreDisplayBrightness(true));
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to restore brightness from JSON"));
    EXPECT_TRUE(fs::exists(StatePath()));
    EXPECT_EQ(Panel(), 70u);
  }
}

TEST_F(BrightnessTest, WithoutWmiTheFirstMonitorThatAnswersDdcIsDimmed) {
  cd::SeedVirtualMonitor({.active = true});
  auto glasses = cd::SeedGlasses();
  cd::MonitorSpec dov;
  dov.adapter = cd::kGpuLuid;
  dov.targetId = 0x1300;
  dov.edid = cd::MakeEdid("DOV0001", "Dov Panel");
  dov.modes = {{1920, 1080, 60}};
  dov.active = true;
  cd::AddMonitor(dov);
  auto external = cd::SeedExternalMonitor();
  for (auto m : {glasses, cd::Seeded{cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget}, cd::Seeded{dov.adapter, dov.targetId}})
    ASSERT_TRUE(Brightness::seed(m.adapter, m.targetId, {.ddc = true, .level = 90}));
  ASSERT_TRUE(Brightness::seed(external.adapter, external.targetId, {.ddc = true, .level = 35}));
  FailWmi("IWbemLocator::ConnectServer");

  testsupport::LogCapture log(std::string(), "[%l] %v", spdlog::level::debug);
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(StateFile(), "{\n    \"brightness\": 35\n}");
  EXPECT_EQ(Brightness::levelOf(external.adapter, external.targetId), 1u);
  for (auto m : {glasses, cd::Seeded{dov.adapter, dov.targetId}})
    EXPECT_EQ(Brightness::levelOf(m.adapter, m.targetId), 90u);
  EXPECT_TRUE(log.containsSubstring("[error] [BrightnessManager] Failed to connect to WMI (error: -2147217405)"));
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] WMI not available, trying DDC/CI fallback"));
  EXPECT_TRUE(log.containsSubstring("[info] Skipping display for brightness control: VIDOR Glasses ("));
  EXPECT_TRUE(log.containsSubstring("[info] Skipping display for brightness control: Dov Panel ("));
  EXPECT_TRUE(log.containsSubstring(
      "[debug] Monitor does not support brightness control (GetMonitorBrightness failed, error: "));  // the panel
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] Found monitor with brightness support - min: 0, current: 35, max: 100"));
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] DDC/CI GetAndSetBrightness succeeded: old=35, new=1"));

  ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_EQ(Brightness::levelOf(external.adapter, external.targetId), 35u);
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] DDC/CI SetBrightness succeeded: 35"));
}

TEST_F(BrightnessTest, WithOnlyTheVirtualMonitorAndTheGlassesThePrimaryIsTried) {
  cd::Reset();
  auto glasses = cd::SeedGlasses();  // primary, at the origin
  cd::SeedVirtualMonitor({.active = true});
  ASSERT_TRUE(Brightness::seed(glasses.adapter, glasses.targetId, {.ddc = true, .level = 60}));
  ASSERT_TRUE(Brightness::seed(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget, {.ddc = true, .level = 60}));
  testsupport::LogCapture log(std::string(), "[%l] %v");
  // No WMI instance at all: the enumeration chooses nothing, and the primary monitor takes the call.
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] No WmiMonitorBrightness instances found"));
  EXPECT_TRUE(log.containsSubstring("[info] Skipping display for brightness control: VIDOR Glasses ("));
  EXPECT_TRUE(log.containsSubstring("[info] Skipping display for brightness control: IDD HDR ("));
  EXPECT_TRUE(log.contains("[warning] No monitor with brightness support found, falling back to primary monitor"));
  EXPECT_EQ(Brightness::levelOf(glasses.adapter, glasses.targetId), 1u);
  EXPECT_EQ(Brightness::levelOf(cd::kVirtualDisplayLuid, cd::kVirtualMonitorTarget), 60u);
  EXPECT_EQ(StateFile(), "{\n    \"brightness\": 60\n}");

  // A primary monitor without DDC/CI: both ways fail, no file is written.
  fs::remove(StatePath());
  ASSERT_TRUE(Brightness::seed(glasses.adapter, glasses.targetId, {.level = 60}));
  log.clear();
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_TRUE(log.contains("[warning] Both WMI and DDC/CI GetAndSetBrightness failed for value: 1"));
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to get and set brightness"));
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_FALSE(engine.GetDesktopState().DimDisplayBrightness());
  EXPECT_TRUE(log.contains("[warning] Both WMI and DDC/CI SetBrightness failed for value: 1"));
}

TEST_F(BrightnessTest, EachFailingWmiStepIsLoggedAndFallsThrough) {
  struct Case {
    const char* step;
    const char* line;
  };
  const Case cases[] = {
      {"CoCreateInstance", "[error] [BrightnessManager] Failed to create IWbemLocator (error: -2147217405)"},
      {"CoSetProxyBlanket", "[error] [BrightnessManager] Failed to set proxy blanket (error: -2147217405)"},
      {"IWbemServices::ExecQuery", "[error] [BrightnessManager] WMI query failed (error: -2147217405)"},
      {"IWbemServices::GetObject",
       "[error] [BrightnessManager] Failed to get WmiMonitorBrightnessMethods class (error: -2147217405)"},
      {"IWbemClassObject::GetMethod",
       "[error] [BrightnessManager] Failed to get WmiSetBrightness method (error: -2147217405)"},
      {"IWbemClassObject::SpawnInstance", "[error] [BrightnessManager] Failed to spawn instance (error: -2147217405)"},
      {"IWbemClassObject::Put", "[error] [BrightnessManager] Failed to set Timeout parameter (error: 0x80041003)"},
      {"IWbemServices::ExecMethod",
       "[error] [BrightnessManager] Failed to execute WmiSetBrightness (error: 0x80041003)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ctl::Inject::clear();
    FailWmi(c.step);
    testsupport::LogCapture log(std::string(), "[%l] %v");
    EXPECT_FALSE(engine.GetDesktopState().DimDisplayBrightness());  // the panel has no DDC/CI either
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains("[info] [BrightnessManager] WMI not available, trying DDC/CI fallback"));
    EXPECT_EQ(Panel(), 70u);
  }
  ctl::Inject::clear();
  ctl::Inject::arm({"IWbemClassObject::Get", static_cast<w32::DWORD>(w32::WBEM_E_NOT_FOUND),
                    ctl::ArgEquals(0, "CurrentBrightness")});
  testsupport::LogCapture log(std::string(), "[%l] %v");
  EXPECT_EQ(BrightnessManager::GetBrightnessWmi(), std::nullopt);
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to get CurrentBrightness property (error: -2147217406)"));
}

TEST_F(BrightnessTest, TheMethodsAnswerDecides) {
  ctl::Inject::arm({"IWbemServices::ExecMethod", static_cast<w32::DWORD>(w32::WBEM_E_INVALID_PARAMETER),
                    {}, ctl::Occurrence::next(1)});
  testsupport::LogCapture log(std::string(), "[%l] %v");
  EXPECT_FALSE(BrightnessManager::SetBrightnessWmi(30));
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to execute WmiSetBrightness (error: 0x80041008)"));
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Error description: Invalid parameter"));

  log.clear();
  ASSERT_TRUE(BrightnessManager::SetBrightnessWmi(30));
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] Setting brightness parameter to: 30 (VT_UI1/BYTE)"));
  EXPECT_TRUE(log.contains("[info] No output parameters from WmiSetBrightness, assuming success"));
  EXPECT_TRUE(log.containsSubstring("[info] [BrightnessManager] Executing WmiSetBrightness on path: "
                                    "\\\\VIRELITH-SIM\\ROOT\\WMI:WmiMonitorBrightnessMethods.InstanceName="));
  EXPECT_EQ(Panel(), 30u);

  Brightness::setWmiReturnValue(5);
  log.clear();
  EXPECT_FALSE(BrightnessManager::SetBrightnessWmi(20));
  EXPECT_TRUE(log.contains("[info] [BrightnessManager] WmiSetBrightness ReturnValue: 5 (0=success)"));
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] WmiSetBrightness method returned error code: 5"));
  EXPECT_EQ(Panel(), 30u);
  Brightness::setWmiReturnValue(0);
  EXPECT_TRUE(BrightnessManager::SetBrightnessWmi(20));
  EXPECT_EQ(Panel(), 20u);

  // The level's low byte travels; SetBrightness caps it at 100 first.
  Brightness::setWmiReturnValue(std::nullopt);
  EXPECT_TRUE(BrightnessManager::SetBrightness(0xFFFFFFFBu));  // -5 read as unsigned
  EXPECT_EQ(Panel(), 100u);
}

TEST_F(BrightnessTest, AFailedWriteIsReported) {
  fs::remove_all(StatePath().parent_path());  // the data folder is gone
  testsupport::LogCapture log(std::string(), "[%l] %v");
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to write brightness data to file"));
  EXPECT_FALSE(log.containsSubstring("Failed to get and set brightness"));
  EXPECT_EQ(Panel(), 70u);  // never dimmed without the level saved
}

TEST_F(BrightnessTest, AFullDiskLeavesThePanelAndThePreviousFile) {
  testsupport::LogCapture log(std::string(), "[%l] %v");
  {
    testsupport::ScopedFullDisk disk(WideToUtf8(GetDataFolder()), 5);
    EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
    EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to write brightness data to file"));
    EXPECT_EQ(Panel(), 70u);
    EXPECT_FALSE(fs::exists(StatePath()));
    // An unusable file from before stays as it was.
    WriteState("{\"level\": 70}");
    EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
    EXPECT_EQ(StateFile(), "{\"level\": 70}");
    EXPECT_EQ(Panel(), 70u);
    EXPECT_TRUE(testsupport::TemporaryFilesIn(StatePath().parent_path()).empty());
  }
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(Panel(), 1u);
  ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_EQ(Panel(), 70u);
  EXPECT_FALSE(fs::exists(StatePath()));
}

// A stored level is the user's only while the save's dimming is in effect; a file that a restore
// kept is stale once the panel shows another level.
TEST_F(BrightnessTest, ASaveKeepsTheStoredLevelOnlyWhileThePanelIsDimmed) {
  struct Case {
    const char* name;
    std::function<void(DesktopStateComponent&)> between;  // after the first save
    w32::UINT32 restored;
  };
  const Case cases[] = {
      {"save, save", [](DesktopStateComponent&) {}, 70},
      {"restore kept, the user sets 40",
       [&](DesktopStateComponent& d) {
         ASSERT_TRUE(d.RestoreDisplayBrightness(false));
         ASSERT_EQ(Panel(), 70u);
         Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 40});
       },
       40},
      {"restore kept, dimmed again", [&](DesktopStateComponent& d) {
         ASSERT_TRUE(d.RestoreDisplayBrightness(false));
         ASSERT_TRUE(d.DimDisplayBrightness());
       },
       70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(StatePath());
    ASSERT_TRUE(Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 70}));
    DesktopStateComponent& d = engine.GetDesktopState();
    ASSERT_TRUE(d.SaveBrightnessStateAndDim());
    c.between(d);
    ASSERT_TRUE(d.SaveBrightnessStateAndDim());
    EXPECT_EQ(Panel(), 1u);
    ASSERT_TRUE(d.RestoreDisplayBrightness(true));
    EXPECT_EQ(Panel(), c.restored);
    EXPECT_FALSE(fs::exists(StatePath()));
  }
}

// A save whose dim fails leaves the panel as it was: the file it wrote goes again, so no later
// restore puts that level over one the user sets meanwhile. An older file stays.
TEST_F(BrightnessTest, AFailedDimRemovesTheFileItsSaveWrote) {
  ctl::Inject::arm({"IWbemServices::ExecMethod", static_cast<w32::DWORD>(w32::WBEM_E_ACCESS_DENIED)});
  testsupport::LogCapture log(std::string(), "[%l] %v");
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());  // the panel has no DDC/CI either
  EXPECT_EQ(Panel(), 70u);
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_TRUE(log.contains("[info] Removed the brightness state file of the failed save"));
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to get and set brightness"));
  // A stale file from before is replaced by this call's, which goes too.
  WriteState("{\"brightness\": 30}");
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_FALSE(fs::exists(StatePath()));
  // The panel still dimmed by an earlier save: its file is the user's level and stays.
  ctl::Inject::clear();
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  ctl::Inject::arm({"IWbemServices::ExecMethod", static_cast<w32::DWORD>(w32::WBEM_E_ACCESS_DENIED)});
  EXPECT_FALSE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(StateFile(), "{\n    \"brightness\": 70\n}");
  ctl::Inject::clear();
  ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_EQ(Panel(), 70u);
}

// The panel still dimmed, its WMI write failing: DDC/CI dims another monitor, and the level the
// file keeps stays the panel's user level, not that monitor's.
TEST_F(BrightnessTest, AKeptLevelStaysWhenDdcTakesOverTheDim) {
  auto external = cd::SeedExternalMonitor();
  ASSERT_TRUE(Brightness::seed(external.adapter, external.targetId, {.ddc = true, .level = 35}));
  ASSERT_TRUE(Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 1}));
  WriteState("{\n    \"brightness\": 70\n}");
  ctl::Inject::arm({"IWbemServices::ExecMethod", static_cast<w32::DWORD>(w32::WBEM_E_ACCESS_DENIED)});
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  EXPECT_EQ(Brightness::levelOf(external.adapter, external.targetId), 1u);
  EXPECT_EQ(StateFile(), "{\n    \"brightness\": 70\n}");
}

// The state file is read through the platform's file calls: one held open by another program is
// not read past its lock, and the restore says why it failed.
TEST_F(BrightnessTest, AStateFileHeldOpenElsewhereFailsTheRestore) {
  ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
  ctl::Files::markInUse(BrightnessManager::GetStateFilePath());
  testsupport::LogCapture log(std::string(), "[%l] %v");
  EXPECT_FALSE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to open brightness data file"));
  EXPECT_TRUE(log.contains("[error] [BrightnessManager] Failed to restore brightness from JSON"));
  EXPECT_EQ(Panel(), 1u);
  ctl::Files::markInUse(BrightnessManager::GetStateFilePath(), false);
  ASSERT_TRUE(engine.GetDesktopState().RestoreDisplayBrightness(true));
  EXPECT_EQ(Panel(), 70u);
  EXPECT_FALSE(fs::exists(StatePath()));
}

// A file the restore could not use holds no saved level: the save replaces it, with a warning.
TEST_F(BrightnessTest, AnUnusableStateFileIsNotASavedLevel) {
  for (const char* text : {"", "{not json", "{\"level\": 70}", "{\"brightness\": \"70\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(Brightness::seed(panel.adapter, panel.targetId, {.wmi = true, .level = 70}));
    WriteState(text);
    testsupport::LogCapture log(std::string(), "[%l] %v");
    ASSERT_TRUE(engine.GetDesktopState().SaveBrightnessStateAndDim());
    EXPECT_TRUE(log.contains(
        "[warning] [BrightnessManager] Brightness state file is unusable, saving the current brightness"));
    EXPECT_EQ(StateFile(), "{\n    \"brightness\": 70\n}");
    EXPECT_EQ(Panel(), 1u);
  }
}

}  // namespace
}  // namespace paneforge
