// The session cursor size with its backup, and the window-restore setting with its state file.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop_state/cursor_and_restore_setting.h"
#include "paneforge/desktop_state.h"
#include "testsupport/full_disk.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/ctl/files.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/shell.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/registry.h"

namespace paneforge {
namespace {

namespace fs = std::filesystem;
namespace ctl = w32::ctl;

std::optional<w32::DWORD> ReadValue(const char16_t* key, const char16_t* name) {
  w32::DWORD value = 0;
  w32::DWORD size = sizeof value;
  if (w32::RegGetValueW(w32::HKEY_CURRENT_USER, key, name, w32::RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      w32::ERROR_SUCCESS)
    return std::nullopt;
  return value;
}
std::optional<w32::DWORD> CursorSize() { return ReadValue(u"Control Panel\\Cursors", u"CursorBaseSize"); }
std::optional<w32::DWORD> Backup() { return ReadValue(u"Control Panel\\Cursors", u"CursorBaseSizeBackup"); }
std::optional<w32::DWORD> RestoreValue() {
  return ReadValue(u"Control Panel\\Desktop", u"RestorePreviousStateRecalcBehavior");
}

class DesktopSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(StatePath().parent_path());
    ctl::Shell::clearJournal();
    ctl::Registry::clearJournal();
  }
  void TearDown() override { EXPECT_EQ(ctl::Registry::openKeys(), 0u); }

  static void SeedCursor(std::optional<int> size, std::optional<int> backup) {
    std::string values;
    if (size) values += "\"CursorBaseSize\": {\"REG_DWORD\": " + std::to_string(*size) + "}";
    if (backup) values += std::string(values.empty() ? "" : ", ") + "\"CursorBaseSizeBackup\": {\"REG_DWORD\": " +
                          std::to_string(*backup) + "}";
    ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Cursors\": {" + values + "}}");
  }
  static std::size_t CursorBroadcasts() {
    std::size_t n = 0;
    for (const auto& c : ctl::Shell::spiCalls())
      if (c.action == w32::SPI_SETCURSORS) {
        EXPECT_EQ(c.winIni, w32::SPIF_UPDATEINIFILE | w32::SPIF_SENDCHANGE);
        ++n;
      }
    return n;
  }
  static fs::path StatePath() { return fs::path(w32::NativePath(GetRestoreWindowsSettingStateFilePath())); }
  static std::string StateFile() {
    std::ifstream in(StatePath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteState(const std::string& text) { std::ofstream(StatePath(), std::ios::binary) << text; }

  testsupport::ScopedSimRoot root;
};

TEST_F(DesktopSettings, TheUsersSizeIsBackedUpOnceAndPutBack) {
  SeedCursor(128, std::nullopt);
  SetSessionCursorSize();
  EXPECT_EQ(CursorSize(), 64u);
  EXPECT_EQ(Backup(), 128u);
  EXPECT_EQ(CursorBroadcasts(), 1u);
  SetSessionCursorSize();  // a second initialisation keeps the user's size
  EXPECT_EQ(Backup(), 128u);
  ResetCursorSize();
  EXPECT_EQ(CursorSize(), 128u);
  EXPECT_EQ(Backup(), std::nullopt);
  // The cleanup tool's reset after the teardown's leaves the user's size alone.
  ctl::Shell::clearJournal();
  ResetCursorSize();
  EXPECT_EQ(CursorSize(), 128u);
  EXPECT_EQ(CursorBroadcasts(), 0u);
}

TEST_F(DesktopSettings, ResetWithAndWithoutABackup) {
  struct Case {
    std::optional<int> size, backup;
    std::optional<w32::DWORD> after;
    std::size_t broadcasts;
  };
  const Case cases[] = {
      {64, 48, 48u, 1},             // the backup goes back
      {48, std::nullopt, 48u, 0},   // no backup: the user's own size stays, nothing written
      {128, std::nullopt, 128u, 0},
      {64, std::nullopt, 32u, 1},   // no backup but still the session's size
      {64, 1000, 64u, 0},           // an unusable backup is not applied and kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.value_or(-1) << "/" << c.backup.value_or(-1));
    ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Cursors\": {}}");
    w32::HKEY k = nullptr;
    ASSERT_EQ(w32::RegOpenKeyExW(w32::HKEY_CURRENT_USER, u"Control Panel\\Cursors", 0, w32::KEY_SET_VALUE, &k), 0);
    w32::RegDeleteValueW(k, u"CursorBaseSize");
    w32::RegDeleteValueW(k, u"CursorBaseSizeBackup");
    w32::RegCloseKey(k);
    SeedCursor(c.size, c.backup);
    ctl::Shell::clearJournal();
    ResetCursorSize();
    EXPECT_EQ(CursorSize(), c.after);
    EXPECT_EQ(CursorBroadcasts(), c.broadcasts);
    if (c.backup && *c.backup <= 512) {
      EXPECT_EQ(Backup(), std::nullopt);
    }
    EXPECT_EQ(ctl::Registry::openKeys(), 0u);
  }
}

TEST_F(DesktopSettings, AFailedWriteOnResetKeepsTheBackup) {
  SeedCursor(64, 48);
  ctl::Registry::fail("RegSetValueExW", "Control Panel\\Cursors", 5);
  testsupport::LogCapture log(std::string(), "%v");
  ResetCursorSize();
  EXPECT_TRUE(log.contains("Failed to set cursor size in registry, error code: 5"));
  EXPECT_EQ(Backup(), 48u);
  EXPECT_EQ(CursorSize(), 64u);
  EXPECT_EQ(CursorBroadcasts(), 0u);
}

TEST_F(DesktopSettings, WithoutItsBackupTheUsersSizeStays) {
  SeedCursor(128, std::nullopt);
  ctl::Inject::arm({"RegSetValueExW", w32::ERROR_ACCESS_DENIED, ctl::ArgEquals(1, "CursorBaseSizeBackup")});
  testsupport::LogCapture log(std::string(), "%v");
  SetSessionCursorSize();
  EXPECT_TRUE(log.contains("Failed to backup the old cursor size in the registry. Error Code 5"));
  EXPECT_EQ(CursorSize(), 128u);
  EXPECT_EQ(Backup(), std::nullopt);
  EXPECT_EQ(CursorBroadcasts(), 0u);
  ctl::Inject::clear();
  SetSessionCursorSize();
  EXPECT_EQ(CursorSize(), 64u);
  EXPECT_EQ(Backup(), 128u);
}

TEST_F(DesktopSettings, RefusedSizesChangeNothing) {
  SeedCursor(32, std::nullopt);
  for (std::uint32_t size : {0u, 48u, 100u}) {
    testsupport::LogCapture log(std::string(), "%v");
    SetCursorSize({}, size);
    EXPECT_TRUE(log.contains("Can not set cursor size to " + std::to_string(size)));
    EXPECT_EQ(CursorSize(), 32u);
  }
  EXPECT_TRUE(ctl::Registry::journal().empty());
  EXPECT_EQ(CursorBroadcasts(), 0u);
}

TEST_F(DesktopSettings, TheRestoreSettingRoundTripsThroughItsStateFile) {
  ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Desktop\": {}}");
  ASSERT_EQ(GetCurrentRestoreWindowsSetting(), true);  // absent counts as enabled
  ASSERT_TRUE(SetRestoreWindowsSetting(false));
  ASSERT_TRUE(WriteRestoreWindowsSettingState(true));
  EXPECT_EQ(RestoreValue(), 1u);
  EXPECT_EQ(StateFile(), "{\n    \"restoreWindowsSetting\": true\n}");
  bool broadcast = false;
  for (const auto& c : ctl::Shell::spiCalls())
    broadcast |= c.action == w32::SPI_SETNONCLIENTMETRICS && c.winIni == (w32::SPIF_UPDATEINIFILE | w32::SPIF_SENDCHANGE);
  EXPECT_TRUE(broadcast);
  EXPECT_EQ(GetCurrentRestoreWindowsSetting(), false);
  ASSERT_TRUE(RestoreWindowsSettingStateFileExists());
  ASSERT_TRUE(RestoreRestoreWindowsSettingFromFile());
  EXPECT_EQ(RestoreValue(), 0u);
  RemoveRestoreWindowsSettingStateFile();
  EXPECT_FALSE(RestoreWindowsSettingStateFileExists());
}

TEST_F(DesktopSettings, BadStateFilesAreRefused) {
  ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Desktop\": {\"RestorePreviousStateRecalcBehavior\": {\"REG_DWORD\": 1}}}");
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"{\"restoreWindowsSetting\": 1}", "Failed to set restore windows setting from JSON"},
      {"{\"other\": true}", "Restore windows setting data does not contain restoreWindowsSetting key"},
      {"{not json", "Failed to set restore windows setting from JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteState(c.text);
    testsupport::LogCapture log(std::string(), "%v");
    EXPECT_FALSE(RestoreRestoreWindowsSettingFromFile());
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(RestoreValue(), 1u);
  }
  RemoveRestoreWindowsSettingStateFile();
  testsupport::LogCapture log(std::string(), "%v");
  EXPECT_FALSE(RestoreRestoreWindowsSettingFromFile());
  EXPECT_TRUE(log.contains("Failed to open restore windows setting data file"));
}

// The engine's save and restore of the setting: a full disk changes nothing and keeps the file
// from before, a second save keeps the user's value stored, and with room the cycle puts it back.
TEST_F(DesktopSettings, AFullDiskLeavesTheRestoreSettingAndItsPreviousFile) {
  const auto state = MakeDesktopState();
  ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Desktop\": {}}");  // absent: enabled
  testsupport::LogCapture log(std::string(), "%v");
  {
    testsupport::ScopedFullDisk disk(WideToUtf8(GetDataFolder()), 5);
    EXPECT_FALSE(state->SaveRestoreWindowsSettingAndDisable());
    EXPECT_TRUE(log.contains("Failed to write restore windows setting data to file"));
    EXPECT_EQ(RestoreValue(), std::nullopt);
    EXPECT_FALSE(fs::exists(StatePath()));
    WriteState("{not json");  // unusable: no saved setting, and kept while the disk is full
    EXPECT_FALSE(state->SaveRestoreWindowsSettingAndDisable());
    EXPECT_TRUE(log.contains("Restore windows setting state file is unusable, saving the current setting"));
    EXPECT_EQ(StateFile(), "{not json");
    EXPECT_EQ(RestoreValue(), std::nullopt);
    EXPECT_TRUE(testsupport::TemporaryFilesIn(StatePath().parent_path()).empty());
  }
  ASSERT_TRUE(state->SaveRestoreWindowsSettingAndDisable());
  EXPECT_EQ(RestoreValue(), 1u);
  EXPECT_EQ(StateFile(), "{\n    \"restoreWindowsSetting\": true\n}");
  ASSERT_TRUE(state->SaveRestoreWindowsSettingAndDisable());  // a client restarted mid-session
  EXPECT_EQ(StateFile(), "{\n    \"restoreWindowsSetting\": true\n}");
  EXPECT_TRUE(log.contains("Keeping the stored restore windows setting true"));
  ASSERT_TRUE(state->RestoreRestoreWindowsSetting(true));
  EXPECT_EQ(RestoreValue(), 0u);
  EXPECT_FALSE(fs::exists(StatePath()));
}

// The stored setting is the user's only while the session's change is in effect: a restore that
// kept its file marks it, so a save after it stores the setting as the user has it then.
TEST_F(DesktopSettings, ASaveKeepsTheStoredSettingOnlyWhileTheSessionsChangeIsInEffect) {
  struct Case {
    const char* name;
    bool user;  // enabled before the first save
    std::function<void()> between;
    bool restored;
  };
  ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Desktop\": {}}");
  const auto state = MakeDesktopState();
  const auto setByUser = [](bool enabled) { ASSERT_TRUE(SetRestoreWindowsSetting(enabled)); };
  const auto keptRestore = [&] {
    ASSERT_TRUE(state->RestoreRestoreWindowsSetting(false));
    EXPECT_NE(StateFile().find("\"restored\": true"), std::string::npos) << StateFile();
    EXPECT_TRUE(StoredRestoreWindowsSetting().has_value());
  };
  const Case cases[] = {
      {"on: save, save", true, [] {}, true},
      {"off: save, save", false, [] {}, false},
      {"on: restore kept, the user turns it off", true, [&] {
         keptRestore();
         setByUser(false);
       }, false},
      {"off: restore kept, the user turns it on", false, [&] {
         keptRestore();
         setByUser(true);
       }, true},
      {"on: restore kept, nothing changed", true, [&] { keptRestore(); }, true},
      {"on: the user turns it on mid-session", true, [&] { setByUser(true); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(StatePath());
    setByUser(c.user);
    ASSERT_TRUE(state->SaveRestoreWindowsSettingAndDisable());
    EXPECT_EQ(GetCurrentRestoreWindowsSetting(), false);
    c.between();
    ASSERT_TRUE(state->SaveRestoreWindowsSettingAndDisable());
    EXPECT_EQ(GetCurrentRestoreWindowsSetting(), false);
    EXPECT_EQ(StateFile().find("restored"), std::string::npos);  // a save's own file
    ASSERT_TRUE(state->RestoreRestoreWindowsSetting(true));
    EXPECT_EQ(GetCurrentRestoreWindowsSetting(), c.restored);
    EXPECT_FALSE(fs::exists(StatePath()));
  }
}

// A save whose change of the setting fails removes the file it wrote; an older one stays.
TEST_F(DesktopSettings, AFailedDisableRemovesTheFileItsSaveWrote) {
  const auto state = MakeDesktopState();
  ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Desktop\": {}}");
  testsupport::LogCapture log(std::string(), "%v");
  std::uint64_t fault = ctl::Registry::fail("RegSetValueExA", "Control Panel\\Desktop", 5);
  EXPECT_FALSE(state->SaveRestoreWindowsSettingAndDisable());
  EXPECT_TRUE(log.contains("Failed to get and set restore windows setting"));
  EXPECT_TRUE(log.contains("Removed the restore windows setting state file of the failed save"));
  EXPECT_FALSE(fs::exists(StatePath()));
  EXPECT_EQ(GetCurrentRestoreWindowsSetting(), true);
  ctl::Inject::disarm(fault);

  ASSERT_TRUE(state->SaveRestoreWindowsSettingAndDisable());
  fault = ctl::Registry::fail("RegSetValueExA", "Control Panel\\Desktop", 5);
  EXPECT_FALSE(state->SaveRestoreWindowsSettingAndDisable());  // keeps the earlier save's file
  EXPECT_EQ(StateFile(), "{\n    \"restoreWindowsSetting\": true\n}");
  ctl::Inject::disarm(fault);
  ASSERT_TRUE(state->RestoreRestoreWindowsSetting(true));
  EXPECT_EQ(GetCurrentRestoreWindowsSetting(), true);
}

// The state file is read through the platform's file calls, with the restore's own failure text.
TEST_F(DesktopSettings, AStateFileHeldOpenElsewhereFailsTheRestore) {
  const auto state = MakeDesktopState();
  ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Desktop\": {}}");
  ASSERT_TRUE(state->SaveRestoreWindowsSettingAndDisable());
  ctl::Files::markInUse(GetRestoreWindowsSettingStateFilePath());
  testsupport::LogCapture log(std::string(), "%v");
  EXPECT_FALSE(state->RestoreRestoreWindowsSetting(true));
  EXPECT_TRUE(log.contains("Failed to open restore windows setting data file"));
  EXPECT_TRUE(log.contains("Failed to restore restore windows setting from JSON"));
  EXPECT_EQ(GetCurrentRestoreWindowsSetting(), false);
  ctl::Files::markInUse(GetRestoreWindowsSettingStateFilePath(), false);
  ASSERT_TRUE(state->RestoreRestoreWindowsSetting(true));
  EXPECT_EQ(GetCurrentRestoreWindowsSetting(), true);
}

TEST_F(DesktopSettings, AnUnreadableSettingWritesNothing) {
  ctl::Registry::seed("HKCU", "{\"Control Panel\\\\Desktop\": {}}");
  ctl::Registry::fail("RegOpenKeyExW", "Control Panel\\Desktop", 5);  // the narrow call shares it
  testsupport::LogCapture log(std::string(), "%v");
  EXPECT_EQ(GetCurrentRestoreWindowsSetting(), std::nullopt);
  EXPECT_FALSE(SetRestoreWindowsSetting(false));
  EXPECT_TRUE(log.contains("GetCurrentRestoreWindowsSetting: Failed to open registry key."));
  EXPECT_TRUE(log.contains("SetRestoreWindowsSetting: Failed to open registry key."));
}

}  // namespace
}  // namespace paneforge
