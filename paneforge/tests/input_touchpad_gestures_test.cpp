// The gesture pipeline from a stand-in touchpad to the client's callback, the engine's side of it,
// and Windows' gesture settings round-tripping through their backup.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "paneforge/touchpad_settings.h"
#include "input/touchpad_gestures.h"
#include "input_test_host.h"
#include "plugin/engine.h"
#include "testsupport/eventually.h"
#include "testsupport/full_disk.h"
#include "testsupport/log_capture.h"
#include "testsupport/sim_root.h"
#include "virelith/support/files.h"
#include "virelith/support/text.h"
#include "w32/ctl/clock.h"
#include "w32/ctl/files.h"
#include "w32/ctl/hid.h"
#include "w32/ctl/inject.h"
#include "w32/ctl/module.h"
#include "w32/ctl/touchpad_settings.h"
#include "w32/files.h"
#include "w32/module.h"
#include "w32/seh.h"
#include "w32/winrt.h"

namespace pf = paneforge;
namespace hid = w32::ctl::hid;
using w32::ctl::TouchpadSettings;
using paneforge::TouchpadGestureEventInterop;
using ULONG = w32::ULONG;

namespace {

const std::string kThreeSlide = "SystemSettings_Input_Touch_ThreeFingerSlideEnabled";
const std::string kFourSlide = "SystemSettings_Input_Touch_FourFingerSlideEnabled";
const std::string kThreeTap = "SystemSettings_Input_Touch_ThreeFingerTapEnabled";
const std::string kFourTap = "SystemSettings_Input_Touch_FourFingerTapEnabled";

// What the client's C callback received, with the record's raw bytes.
std::mutex gMutex;
std::vector<std::vector<unsigned char>> gRecords;
std::vector<std::vector<unsigned char>> gOther;

void Record(TouchpadGestureEventInterop e) {
  std::lock_guard<std::mutex> g(gMutex);
  gRecords.emplace_back(reinterpret_cast<unsigned char*>(&e), reinterpret_cast<unsigned char*>(&e) + sizeof e);
}
void RecordOther(TouchpadGestureEventInterop e) {
  std::lock_guard<std::mutex> g(gMutex);
  gOther.emplace_back(reinterpret_cast<unsigned char*>(&e), reinterpret_cast<unsigned char*>(&e) + sizeof e);
}
std::vector<TouchpadGestureEventInterop> Received(const std::vector<std::vector<unsigned char>>& from = gRecords) {
  std::lock_guard<std::mutex> g(gMutex);
  std::vector<TouchpadGestureEventInterop> out;
  for (const auto& bytes : from) {
    TouchpadGestureEventInterop e;
    std::memcpy(&e, bytes.data(), sizeof e);
    out.push_back(e);
  }
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Settings (the library is loaded once per process, so its failures come first) ----

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(backupFile().parent_path());
    TouchpadSettings::seedDefaults();
  }
  void TearDown() override { w32::ctl::Inject::clear(); }
  std::filesystem::path backupFile() const { return w32::NativePath(pf::GetTouchpadBackupPath()); }
  void WriteBackup(const std::string& text) { std::ofstream(backupFile(), std::ios::binary) << text; }
  std::string Read(const std::string& id) {
    auto v = TouchpadSettings::value(id);
    return v && v->is_string() ? v->get<std::string>() : "<none>";
  }
  std::u16string Get(const std::string& id) {
    std::u16string out;
    EXPECT_TRUE(pf::GetSettingValue(std::u16string(id.begin(), id.end()), out)) << id;
    return out;
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs;
};

TEST_F(Settings, LibraryComesFromTheSystemFolderAndItsFailuresAreReported) {
  std::u16string value;
  const std::u16string id(kThreeSlide.begin(), kThreeSlide.end());
  w32::ctl::Modules::clearLoadRequests();

  w32::ctl::Inject::arm({"CoInitializeEx", static_cast<w32::DWORD>(w32::E_FAIL), {}, w32::ctl::Occurrence::next(1)});
  EXPECT_FALSE(pf::GetSettingValue(id, value));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] RoInitialize failed: 0x80004005"));

  EXPECT_FALSE(pf::GetSettingValue(id, value));  // not installed
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Cannot load SettingsHandlers_nt.dll (error 126)"));

  // A copy outside the system folder is never taken.
  w32::ctl::Modules::addModelled(TouchpadSettings::kLibrary, {{"GetSetting", nullptr}},
                                 u"C:\\Users\\me\\Downloads\\SettingsHandlers_nt.dll");
  EXPECT_FALSE(pf::GetSettingValue(id, value));
  EXPECT_EQ(logs.countSubstring("Cannot load SettingsHandlers_nt.dll (error 126)"), 2u);

  TouchpadSettings::install();
  w32::ctl::Modules::removeExport(TouchpadSettings::kLibrary, "GetSetting");
  EXPECT_FALSE(pf::GetSettingValue(id, value));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] GetSetting export not found in SettingsHandlers_nt.dll"));
  EXPECT_EQ(w32::ctl::Modules::loadCount(TouchpadSettings::kLibrary), 0);  // freed again

  TouchpadSettings::install();
  w32::ctl::Inject::arm(
      {"CoInitializeEx", static_cast<w32::DWORD>(w32::RPC_E_CHANGED_MODE), {}, w32::ctl::Occurrence::next(1)});
  ASSERT_TRUE(pf::GetSettingValue(id, value));
  EXPECT_EQ(value, u"SwitchApps");
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] COM initialized, GetSetting at "));
  for (const auto& request : w32::ctl::Modules::loadRequests())
    EXPECT_EQ(request, u"C:\\Windows\\System32\\SettingsHandlers_nt.dll");
  EXPECT_EQ(w32::ctl::Modules::loadRequests().size(), 4u);  // the runtime failure stops before the load
}

TEST_F(Settings, SuppressionBacksUpOnceAndEverySettingReadsNothing) {
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Suppression complete: 4/4 succeeded"));
  EXPECT_EQ(logs.countSubstring("(verified)"), 4u);
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Saved ThreeFingerSlideEnabled: \"SwitchApps\""));
  const std::string expected = nlohmann::json{{"ThreeFingerSlideEnabled", "SwitchApps"},
                                              {"FourFingerSlideEnabled", "SwitchDesktops"},
                                              {"ThreeFingerTapEnabled", "Search"},
                                              {"FourFingerTapEnabled", "NotificationCenter"}}
                                   .dump(4);
  EXPECT_EQ(ReadFile(backupFile()), expected);
  EXPECT_LT(expected.find("FourFingerSlideEnabled"), expected.find("ThreeFingerSlideEnabled"));

  // What another process reads from the machine's shared state.
  auto machine = nlohmann::json::parse(ReadFile(root.path() / "shell.json"));
  for (const auto& id : {kThreeSlide, kFourSlide, kThreeTap, kFourTap})
    EXPECT_EQ(machine["touchpadSettings"][id], "Nothing") << id;

  // A second suppression keeps the values from before the first.
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  EXPECT_TRUE(logs.containsSubstring("preserving original values"));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Backup already exists at HASHED:0x"));
  EXPECT_EQ(ReadFile(backupFile()), expected);

  ASSERT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_FALSE(std::filesystem::exists(backupFile()));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Restore complete: 4/4 succeeded"));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Deleted backup file"));
  machine = nlohmann::json::parse(ReadFile(root.path() / "shell.json"));
  EXPECT_EQ(machine["touchpadSettings"][kFourSlide], "SwitchDesktops");
  EXPECT_EQ(machine["touchpadSettings"][kFourTap], "NotificationCenter");
}

TEST_F(Settings, UnreadableSettingsAreNotBackedUp) {
  TouchpadSettings::set(kThreeTap, 1);  // not a string
  w32::ctl::Inject::arm({"ISettingItem::Fault", w32::EXCEPTION_ACCESS_VIOLATION, w32::ctl::ArgContains(0, kFourSlide),
                         w32::ctl::Occurrence::next(1)});
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Could not read ThreeFingerTapEnabled, skipping backup"));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Could not read FourFingerSlideEnabled, skipping backup"));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Exception in GetSettingValue for " + kFourSlide +
                                     ": 0xC0000005"));
  auto backup = nlohmann::json::parse(ReadFile(backupFile()));
  EXPECT_EQ(backup.size(), 2u);
  EXPECT_FALSE(backup.contains("ThreeFingerTapEnabled"));
  EXPECT_EQ(Read(kThreeTap), "Nothing");

  // A fault inside a write fails that setting only (the setting's first call is the read of its
  // current value).
  w32::ctl::Inject::arm({"ISettingItem::Fault", w32::EXCEPTION_ACCESS_VIOLATION, w32::ctl::ArgContains(0, kFourTap),
                         w32::ctl::Occurrence::nth(2)});
  EXPECT_FALSE(pf::SuppressTouchpadGestures());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Exception in SetSettingValue for " + kFourTap +
                                     ": 0xC0000005"));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Failed to suppress FourFingerTapEnabled"));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Suppression complete: 3/4 succeeded"));
}

TEST_F(Settings, RestoreDeletesTheBackupOnlyWhenEveryKeyInItWasRestored) {
  for (const auto& id : {kThreeSlide, kFourSlide, kThreeTap, kFourTap}) TouchpadSettings::set(id, "Nothing");

  // Two keys: both restored, the missing two warned about, the file deleted.
  WriteBackup(R"({"FourFingerTapEnabled": "A", "ThreeFingerSlideEnabled": "B"})");
  EXPECT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_EQ(logs.countSubstring("[TouchpadGestures] Backup missing key: "), 2u);
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Restored FourFingerTapEnabled: \"A\""));
  EXPECT_FALSE(std::filesystem::exists(backupFile()));
  EXPECT_EQ(Read(kThreeSlide), "B");
  EXPECT_EQ(Read(kFourSlide), "Nothing");

  // Four keys, one write fails: the others are restored, the file stays for the next restore.
  WriteBackup(R"({"FourFingerSlideEnabled": "1", "FourFingerTapEnabled": "2", "ThreeFingerSlideEnabled": "3",
                  "ThreeFingerTapEnabled": "4"})");
  w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL),
                         w32::ctl::ArgEquals(0, kThreeTap), w32::ctl::Occurrence::next(1)});
  EXPECT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] SetValue failed for " + kThreeTap));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Failed to restore ThreeFingerTapEnabled: \"4\""));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Restore complete: 3/4 succeeded"));
  EXPECT_EQ(ReadFile(backupFile()), (nlohmann::json{{"ThreeFingerTapEnabled", "4"}}.dump(4)));  // what failed
  EXPECT_EQ(Read(kFourSlide), "1");
  // Without the fault the same file finishes the job.
  EXPECT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_FALSE(std::filesystem::exists(backupFile()));
  EXPECT_EQ(Read(kThreeTap), "4");

  // A restore that restored nothing keeps the backup as it is.
  WriteBackup("{}");
  EXPECT_FALSE(pf::RestoreTouchpadGestures(true));
  EXPECT_EQ(ReadFile(backupFile()), "{}");
  WriteBackup(R"({"ThreeFingerSlideEnabled": "B"})");
  w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL),
                         w32::ctl::ArgEquals(0, kThreeSlide), w32::ctl::Occurrence::next(1)});
  EXPECT_FALSE(pf::RestoreTouchpadGestures(true));
  EXPECT_EQ(ReadFile(backupFile()), R"({"ThreeFingerSlideEnabled": "B"})");

  // Not JSON: false, and the file stays.
  WriteBackup("{not json");
  EXPECT_FALSE(pf::RestoreTouchpadGestures(true));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Failed to parse backup JSON: "));
  EXPECT_TRUE(std::filesystem::exists(backupFile()));

  // A member that is not a string leaves the operation with the JSON library's error.
  WriteBackup(R"({"ThreeFingerSlideEnabled": 7})");
  EXPECT_THROW(pf::RestoreTouchpadGestures(true), nlohmann::json::type_error);
  std::filesystem::remove(backupFile());

  EXPECT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] No backup file found at HASHED:0x"));
}

TEST_F(Settings, AFullDiskChangesNoGestureAndKeepsTheOldBackup) {
  const std::string folder = pf::WideToUtf8(pf::GetDataFolder());
  const std::map<std::string, std::string> user = {
      {kThreeSlide, "SwitchApps"}, {kFourSlide, "SwitchDesktops"}, {kThreeTap, "Search"}, {kFourTap, "NotificationCenter"}};
  auto expectUsers = [&](const std::map<std::string, std::string>& values) {
    for (const auto& [id, value] : values) EXPECT_EQ(Read(id), value) << id;
  };
  {
    testsupport::ScopedFullDisk disk(folder, 10);
    EXPECT_FALSE(pf::SuppressTouchpadGestures());
    EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Failed to write backup file: HASHED:0x"));
    EXPECT_FALSE(logs.containsSubstring("Suppression complete"));
    EXPECT_FALSE(std::filesystem::exists(backupFile()));
    expectUsers(user);
    // A backup left by an earlier session (holding one key) stays as it was.
    const std::string old = nlohmann::json{{"ThreeFingerSlideEnabled", "SwitchApps"}}.dump(4);
    WriteBackup(old);
    TouchpadSettings::set(kThreeSlide, "Nothing");
    EXPECT_FALSE(pf::SuppressTouchpadGestures());
    EXPECT_EQ(ReadFile(backupFile()), old);
    EXPECT_EQ(Read(kFourSlide), "SwitchDesktops");
    EXPECT_TRUE(testsupport::TemporaryFilesIn(backupFile().parent_path()).empty());
  }
  // With room the whole cycle gives the user's values back.
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  expectUsers({{kThreeSlide, "Nothing"}, {kFourSlide, "Nothing"}, {kThreeTap, "Nothing"}, {kFourTap, "Nothing"}});
  ASSERT_TRUE(pf::RestoreTouchpadGestures(true));
  expectUsers(user);
  EXPECT_FALSE(std::filesystem::exists(backupFile()));
}

// What a full disk left behind before (an empty file), or any backup that does not parse, holds
// no saved values: the current ones are saved over it.
TEST_F(Settings, AnUnusableBackupIsReplacedByTheCurrentValues) {
  const std::string saved = nlohmann::json{{"ThreeFingerSlideEnabled", "SwitchApps"},
                                           {"FourFingerSlideEnabled", "SwitchDesktops"},
                                           {"ThreeFingerTapEnabled", "Search"},
                                           {"FourFingerTapEnabled", "NotificationCenter"}}
                                .dump(4);
  for (const char* text : {"", "{not json", "[1, 2]"}) {
    SCOPED_TRACE(text);
    WriteBackup(text);
    logs.clear();
    ASSERT_TRUE(pf::SuppressTouchpadGestures());
    EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Backup at HASHED:0x")) << logs.dump();
    EXPECT_TRUE(logs.containsSubstring("is unusable ("));
    EXPECT_FALSE(logs.containsSubstring("preserving original values"));
    EXPECT_EQ(ReadFile(backupFile()), saved);
    ASSERT_TRUE(pf::RestoreTouchpadGestures(true));
    EXPECT_EQ(Read(kThreeSlide), "SwitchApps");
  }
}

TEST_F(Settings, ARestoreKeepsOnlyWhatFailedAndTheNextSuppressionSavesTheRest) {
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL),
                         w32::ctl::ArgEquals(0, kThreeTap), w32::ctl::Occurrence::next(2)});
  // Without deletion the backup stays whole, so a later restore applies the same values.
  EXPECT_TRUE(pf::RestoreTouchpadGestures(false));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(backupFile())).size(), 4u);
  EXPECT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_EQ(ReadFile(backupFile()), (nlohmann::json{{"ThreeFingerTapEnabled", "Search"}}.dump(4)));
  EXPECT_EQ(Read(kThreeTap), "Nothing");
  EXPECT_EQ(Read(kFourSlide), "SwitchDesktops");

  // The user changes a gesture before the next session: that session saves it and keeps the
  // value still waiting to be put back.
  TouchpadSettings::set(kFourSlide, "Custom");
  logs.clear();
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Saved FourFingerSlideEnabled: \"Custom\""));
  EXPECT_FALSE(logs.containsSubstring("[TouchpadGestures] Saved ThreeFingerTapEnabled"));
  const auto backup = nlohmann::json::parse(ReadFile(backupFile()));
  EXPECT_EQ(backup, (nlohmann::json{{"ThreeFingerSlideEnabled", "SwitchApps"},
                                    {"FourFingerSlideEnabled", "Custom"},
                                    {"ThreeFingerTapEnabled", "Search"},
                                    {"FourFingerTapEnabled", "NotificationCenter"}}));
  ASSERT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_EQ(Read(kFourSlide), "Custom");
  EXPECT_EQ(Read(kThreeTap), "Search");
  EXPECT_FALSE(std::filesystem::exists(backupFile()));
}

// A backup that a restore without deletion left holds the values of its time; a gesture the user
// changed since is saved anew, one still suppressed keeps its backed-up value.
TEST_F(Settings, ASuppressionAfterAKeptRestoreSavesWhatTheUserChangedSince) {
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  ASSERT_TRUE(pf::RestoreTouchpadGestures(false));
  ASSERT_TRUE(std::filesystem::exists(backupFile()));
  TouchpadSettings::set(kFourSlide, "Custom");
  TouchpadSettings::set(kThreeTap, "Nothing");  // as a session leaves it: the backed-up value stays
  logs.clear();
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Saved FourFingerSlideEnabled: \"Custom\""));
  EXPECT_EQ(logs.countSubstring("[TouchpadGestures] Saved "), 3u);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(backupFile())), (nlohmann::json{{"ThreeFingerSlideEnabled", "SwitchApps"},
                                                                           {"FourFingerSlideEnabled", "Custom"},
                                                                           {"ThreeFingerTapEnabled", "Search"},
                                                                           {"FourFingerTapEnabled", "NotificationCenter"}}));
  ASSERT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_EQ(Read(kFourSlide), "Custom");
  EXPECT_EQ(Read(kThreeTap), "Search");
  EXPECT_FALSE(std::filesystem::exists(backupFile()));
}

// A value saved for a setting the suppression then could not change would later overwrite what
// the user sets meanwhile: it leaves the backup again; values saved before stay.
TEST_F(Settings, AFailedSuppressionTakesBackTheValuesItCouldNotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    const char* before;  // the backup before the call; null for none
    const char* after;   // null: no backup after the call
  };
  const Case cases[] = {
      {"every change fails", {kThreeSlide, kFourSlide, kThreeTap, kFourTap}, nullptr, nullptr},
      {"one change fails", {kThreeTap}, nullptr,
       R"({"FourFingerSlideEnabled":"SwitchDesktops","FourFingerTapEnabled":"NotificationCenter","ThreeFingerSlideEnabled":"SwitchApps"})"},
      {"an older backup stays", {kThreeSlide, kFourSlide, kThreeTap, kFourTap}, R"({"FourFingerTapEnabled": "Old"})",
       R"({"FourFingerTapEnabled":"Old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TouchpadSettings::seedDefaults();
    std::filesystem::remove(backupFile());
    if (c.before) {
      WriteBackup(c.before);
      TouchpadSettings::set(kFourTap, "Nothing");  // its earlier suppression is still in effect
    }
    for (const auto& id : c.failing)
      w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL), w32::ctl::ArgEquals(0, id),
                             w32::ctl::Occurrence::next(1)});
    EXPECT_FALSE(pf::SuppressTouchpadGestures());
    w32::ctl::Inject::clear();
    if (c.after)
      EXPECT_EQ(nlohmann::json::parse(ReadFile(backupFile())), nlohmann::json::parse(c.after));
    else
      EXPECT_FALSE(std::filesystem::exists(backupFile()));
    EXPECT_TRUE(testsupport::TemporaryFilesIn(backupFile().parent_path()).empty());
  }
  // The one that failed keeps the user's value, which the next session saves.
  TouchpadSettings::seedDefaults();
  std::filesystem::remove(backupFile());
  w32::ctl::Inject::arm({"ISettingItem::SetValue", static_cast<w32::DWORD>(w32::E_FAIL), w32::ctl::ArgEquals(0, kThreeTap),
                         w32::ctl::Occurrence::next(1)});
  EXPECT_FALSE(pf::SuppressTouchpadGestures());
  TouchpadSettings::set(kThreeTap, "Custom");
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  ASSERT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_EQ(Read(kThreeTap), "Custom");
  EXPECT_EQ(Read(kThreeSlide), "SwitchApps");
}

// The backup is read through the platform's file calls: one held open by another program is not
// read past its lock.
TEST_F(Settings, ABackupHeldOpenElsewhereIsNotRead) {
  ASSERT_TRUE(pf::SuppressTouchpadGestures());
  const std::string saved = ReadFile(backupFile());
  w32::ctl::Files::markInUse(pf::GetTouchpadBackupPath());
  logs.clear();
  EXPECT_FALSE(pf::RestoreTouchpadGestures(true));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestures] Failed to open backup file: HASHED:0x"));
  EXPECT_EQ(Read(kFourTap), "Nothing");
  // Nor can a suppression replace it: nothing changes.
  TouchpadSettings::seedDefaults();
  EXPECT_FALSE(pf::SuppressTouchpadGestures());
  EXPECT_TRUE(logs.containsSubstring("is unusable (cannot be opened)"));
  EXPECT_EQ(Read(kFourTap), "NotificationCenter");
  w32::ctl::Files::markInUse(pf::GetTouchpadBackupPath(), false);
  EXPECT_EQ(ReadFile(backupFile()), saved);
  ASSERT_TRUE(pf::RestoreTouchpadGestures(true));
  EXPECT_FALSE(std::filesystem::exists(backupFile()));
}

TEST_F(Settings, TheEnginesWrappersReachTheSettings) {
  pf::Paneforge engine("", pf::ProductComponents());
  ASSERT_TRUE(engine.GetDesktopState().SuppressTouchpadGestures());
  EXPECT_EQ(Read(kFourTap), "Nothing");
  ASSERT_TRUE(engine.GetDesktopState().RestoreTouchpadGestures(true));
  EXPECT_EQ(Read(kFourTap), "NotificationCenter");
  EXPECT_FALSE(logs.containsSubstring("RestoreTouchpadGestures failed"));
  // The wrapper turns the restore's JSON error into a warning and false.
  WriteBackup(R"({"ThreeFingerSlideEnabled": 7})");
  EXPECT_FALSE(engine.GetDesktopState().RestoreTouchpadGestures(true));
  EXPECT_TRUE(logs.containsSubstring("RestoreTouchpadGestures failed"));
}

TEST(SettingObject, ReadAndWriteSitAtVtablePositionsThirteenAndFourteen) {
  testsupport::ScopedSimRoot root;
  TouchpadSettings::install();
  TouchpadSettings::seedDefaults();
  auto getSetting = reinterpret_cast<w32::GetSettingFn>(
      w32::GetProcAddress(w32::LoadLibraryW(TouchpadSettings::kLibrary.c_str()), "GetSetting"));
  ASSERT_NE(getSetting, nullptr);
  w32::HSTRING id = nullptr;
  w32::HSTRING name = nullptr;
  std::u16string wid(kFourSlide.begin(), kFourSlide.end());
  ASSERT_EQ(w32::WindowsCreateString(wid.c_str(), static_cast<w32::UINT32>(wid.size()), &id), w32::S_OK);
  ASSERT_EQ(w32::WindowsCreateString(u"Value", 5, &name), w32::S_OK);
  w32::ISettingItem* item = nullptr;
  ASSERT_EQ(getSetting(id, &item, 0), w32::S_OK);
  using Read = w32::HRESULT (*)(void*, w32::HSTRING, w32::IInspectable**);
  auto vtable = *reinterpret_cast<void***>(item);
  w32::IInspectable* value = nullptr;
  ASSERT_EQ(reinterpret_cast<Read>(vtable[13])(item, name, &value), w32::S_OK);
  w32::IPropertyValue* pv = nullptr;
  ASSERT_EQ(value->QueryInterface(&pv), w32::S_OK);
  int type = 0;
  pv->get_Type(&type);
  EXPECT_EQ(type, w32::PropertyType_String);
  pv->Release();
  value->Release();
  item->Release();
  w32::WindowsDeleteString(id);
  w32::WindowsDeleteString(name);
}

// ---- The pipeline from a touchpad to the client ----

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    hid::ClearDevices();
    device = hid::PrecisionTouchpad(5);
    handle = hid::AddDevice(device);
    std::lock_guard<std::mutex> g(gMutex);
    gRecords.clear();
    gOther.clear();
  }
  void TearDown() override {
    manager.Stop();
    hid::ClearDevices();
  }
  // One frame: contacts at mm positions (0.1 mm units); none lifts every finger.
  void Send(const std::vector<hid::Contact>& mm) {
    std::vector<hid::Contact> units = mm;
    for (auto& c : units) {
      c.x *= 10;
      c.y *= 10;
    }
    ASSERT_TRUE(hid::Send(handle, {hid::TouchReport(device, static_cast<ULONG>(units.size()), units)}));
  }
  bool WaitFor(std::int32_t type, std::int32_t state) {
    return testsupport::Eventually([&] {
      for (const auto& e : Received())
        if (e.type == type && e.state == state) return true;
      return false;
    });
  }
  void ThreeFingerSwipe() {
    Send({{1, 30, 10}, {2, 40, 10}, {3, 50, 10}});
    Send({{1, 27, 10}, {2, 37, 10}, {3, 47, 10}});
    ASSERT_TRUE(WaitFor(pf::kGestureSwipe, pf::kGestureBegan));
  }

  testsupport::ScopedSimRoot root;
  testsupport::LogCapture logs;
  hid::Device device;
  w32::HANDLE handle = nullptr;
  pf::TouchpadGesturePipeline manager;
};


TEST_F(Pipeline, SecondStartIsRefusedAndKeepsTheFirstCallback) {
  ASSERT_TRUE(manager.Start(&Record));
  EXPECT_FALSE(manager.Start(&RecordOther));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestureManager] Already running, call Stop() first"));
  ThreeFingerSwipe();
  EXPECT_TRUE(Received(gOther).empty());
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestureManager] GestureEvent: type=0 state=0 fingers=3"));
}

TEST_F(Pipeline, StopEndsAThreeFingerSwipeAsCancelled) {
  ASSERT_TRUE(manager.Start(&Record));
  ThreeFingerSwipe();
  manager.Stop();
  std::vector<std::vector<unsigned char>> raw;
  {
    std::lock_guard<std::mutex> g(gMutex);
    raw = gRecords;
  }
  auto got = Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().type, pf::kGestureSwipe);
  EXPECT_EQ(got.back().state, pf::kGestureEnded);
  EXPECT_EQ(got.back().fingers, 3);
  EXPECT_EQ(raw.back()[28], 1);  // cancelled, as the client reads it
  std::size_t ended = 0;
  for (const auto& e : got) ended += e.state == pf::kGestureEnded ? 1 : 0;
  EXPECT_EQ(ended, 1u);
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestureManager] Stopped gesture pipeline"));

  // Restartable; a two-finger scroll is not ended by Stop.
  ASSERT_TRUE(manager.Start(&Record));
  Send({});
  Send({{1, 10, 10}, {2, 20, 10}});
  Send({{1, 10, 12}, {2, 20, 12}});
  ASSERT_TRUE(WaitFor(pf::kGestureScroll, pf::kGestureBegan));
  std::size_t before = Received().size();
  manager.Stop();
  EXPECT_EQ(Received().size(), before);
}

TEST_F(Pipeline, TheEngineStartsOneManagerAndRefusesANullCallback) {
  pf::ComponentFactory f;
  int made = 0;
  f.touchpadGestureManager = [&] {
    ++made;
    return pf::CreateTouchpadGestureManager();
  };
  pf::Paneforge engine("", f);
  EXPECT_FALSE(engine.StartTouchpadGestureListener(nullptr));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestureManager] Cannot start with null callback"));
  ASSERT_TRUE(engine.StartTouchpadGestureListener(&Record));
  ThreeFingerSwipe();
  engine.StopTouchpadGestureListener();
  EXPECT_EQ(Received().back().state, pf::kGestureEnded);
  ASSERT_TRUE(engine.StartTouchpadGestureListener(&Record));
  engine.StopTouchpadGestureListener();
  EXPECT_EQ(made, 1);

  pf::Paneforge bare("", pf::ComponentFactory{});
  EXPECT_FALSE(bare.StartTouchpadGestureListener(&Record));
  EXPECT_TRUE(logs.containsSubstring("StartTouchpadGestureListener failed: TouchpadGestureManager is uninitialized"));
  bare.StopTouchpadGestureListener();  // no manager: nothing to stop
}

TEST_F(Pipeline, AThrowingGestureCallbackDoesNotEndTheListener) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(manager.Start(pf::GestureCallback([&](const pf::GestureEvent&) {
    ++calls;
    throw std::runtime_error("client fault");
  })));
  Send({{1, 30, 10}, {2, 40, 10}, {3, 50, 10}});
  Send({{1, 27, 10}, {2, 37, 10}, {3, 47, 10}});
  Send({{1, 25, 10}, {2, 35, 10}, {3, 45, 10}});
  ASSERT_TRUE(testsupport::Eventually([&] { return calls.load() >= 2; }));
  EXPECT_TRUE(logs.containsSubstring("[TouchpadGestureManager] Gesture callback failed: client fault"));
  // Stopped while `calls` lives: the stop hands the cancelled end of the swipe to the callback.
  manager.Stop();
}

}  // namespace
