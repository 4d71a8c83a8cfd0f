// ZelmorWarden under Wine: run with "-pid" of a process it must end, with the registry state a
// session leaves (the cursor size and its backup, the restore-windows setting and its saved state)
// and a pre-session layout document of a real window moved since, each read back with Win32; and
// with the brightness and gesture state Wine cannot put back (no brightness class, no settings
// library), which the tool reports as failures.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>

#include "desktop_state/brightness_manager.h"
#include "desktop_state/windows_state_restorer.h"
#include "virelith/support/files.h"

namespace {
std::wstring DataFolder() {
  const std::u16string folder = paneforge::GetDataFolder();
  return std::wstring(folder.begin(), folder.end());
}
bool SavePreSessionLayout() {
  using paneforge::WindowsStateRestorer;
  return WindowsStateRestorer::DumpLayoutToJsonFile(WindowsStateRestorer::GetPreVirlithLayoutFilePath(),
                                                    WindowsStateRestorer::GetCurrentLayout(false, nullptr));
}
}  // namespace

#include "wine_support.h"

namespace {

constexpr wchar_t kCursors[] = L"Control Panel\\Cursors";
constexpr wchar_t kDesktop[] = L"Control Panel\\Desktop";
constexpr wchar_t kRestoreValue[] = L"RestorePreviousStateRecalcBehavior";

void SetDword(HKEY root, const wchar_t* path, const wchar_t* name, DWORD value) {
  ASSERT_EQ(::RegSetKeyValueW(root, path, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

TEST(ZelmorWarden, EndsTheClientAndPutsBackTheRegistryStateAndThePreSessionLayout) {
  // The client is recognised by its program name.
  const std::wstring clientExe = wine::KnownFolder(L"TEMP") + L"\\Virelith.exe";
  ASSERT_TRUE(::CopyFileW(wine::TestProgram(L"win32_pipe_client.exe").c_str(), clientExe.c_str(), FALSE));
  struct Removed {
    std::wstring path;
    ~Removed() { ::DeleteFileW(path.c_str()); }
  } removed{clientExe};
  wine::Child client(wine::Quoted(clientExe) + L" --idle");

  // The session raised the cursor size (its backup holds the user's) and turned the restore-windows
  // setting off, saving the user's choice.
  SetDword(HKEY_CURRENT_USER, kCursors, L"CursorBaseSize", 64);
  SetDword(HKEY_CURRENT_USER, kCursors, L"CursorBaseSizeBackup", 40);
  SetDword(HKEY_CURRENT_USER, kDesktop, kRestoreValue, 1);
  ::CreateDirectoryW((wine::KnownFolder(L"USERPROFILE") + L"\\AppData\\LocalLow\\Quorvane").c_str(), nullptr);
  ::CreateDirectoryW(DataFolder().c_str(), nullptr);
  {
    std::ofstream state(std::filesystem::path(DataFolder() + L"\\restoreWindowsSettingState.json"), std::ios::binary);
    state << R"({"restoreWindowsSetting": true})";
  }

  // The desktop before the session, then the windows moved by it: one was maximized, and the
  // session restored it.
  wine::OwnWindow window(RECT{120, 90, 520, 390});
  wine::OwnWindow maximized(RECT{160, 140, 560, 440});
  ASSERT_NE(window.Handle(), nullptr);
  ASSERT_NE(maximized.Handle(), nullptr);
  const RECT before = window.Rect();
  const RECT maximizedNormal = maximized.Rect();
  ::ShowWindow(maximized.Handle(), SW_MAXIMIZE);
  ASSERT_TRUE(SavePreSessionLayout());
  const std::wstring layout = DataFolder() + L"\\PreVirlithLayout.json";
  ASSERT_NE(wine::ReadFileText(layout).find("Wine suite window"), std::string::npos);
  ::ShowWindow(maximized.Handle(), SW_RESTORE);
  for (const HWND moved : {window.Handle(), maximized.Handle()})
    ASSERT_TRUE(::SetWindowPos(moved, nullptr, 300, 250, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  ASSERT_FALSE(wine::SameRect(window.Rect(), before));

  const DWORD exitCode =
      wine::Run(wine::Quoted(wine::Deliverable(L"ZelmorWarden.exe")) + L" -pid " + std::to_wstring(client.Pid()) +
                L" -cleanClose");
  EXPECT_EQ(exitCode, 0u);

  EXPECT_TRUE(client.Exited(10000));
  DWORD value = 0;
  ASSERT_EQ(wine::ReadDword(HKEY_CURRENT_USER, kCursors, L"CursorBaseSize", value), ERROR_SUCCESS);
  EXPECT_EQ(value, 40u);
  EXPECT_EQ(wine::ReadDword(HKEY_CURRENT_USER, kCursors, L"CursorBaseSizeBackup", value), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(wine::ReadDword(HKEY_CURRENT_USER, kDesktop, kRestoreValue, value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(testsupport::Eventually([&] { return wine::SameRect(window.Rect(), before); }, wine::kGuard));
  // Maximized again, it restores to where it stood before the session.
  EXPECT_TRUE(::IsZoomed(maximized.Handle()));
  ::ShowWindow(maximized.Handle(), SW_RESTORE);
  const RECT restored = maximized.Rect();
  EXPECT_TRUE(wine::SameRect(restored, maximizedNormal)) << restored.left << "," << restored.top;
  EXPECT_EQ(::GetFileAttributesW(layout.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A session that did not close cleanly: the tool puts the windows of before it back minimized, and
// each, restored as a user would, comes back where it stood before the session, whatever state
// the session left it in. A window that was minimized from maximized comes back maximized first.
TEST(ZelmorWarden, ACrashFormRestoreMinimizesTheWindowsAndTheyRestoreToTheirPlaceOfBeforeTheSession) {
  struct Case {
    const char* what;
    std::vector<int> before;   // show commands before the layout is saved
    std::vector<int> session;  // and during the session, which then moves a normal window away
    bool restoresMaximized;    // the first restore maximizes
  };
  const Case cases[] = {
      {"normal, moved by the session", {}, {}, false},
      {"normal, maximized by the session", {}, {SW_MAXIMIZE}, false},
      {"normal, minimized by the session", {}, {SW_MINIMIZE}, false},
      {"normal, minimized from maximized by the session", {}, {SW_MAXIMIZE, SW_MINIMIZE}, false},
      {"maximized, restored and moved by the session", {SW_MAXIMIZE}, {SW_RESTORE}, false},
      {"minimized from maximized, restored and moved by the session", {SW_MAXIMIZE, SW_MINIMIZE},
       {SW_RESTORE, SW_RESTORE}, true},
  };
  ::CreateDirectoryW((wine::KnownFolder(L"USERPROFILE") + L"\\AppData\\LocalLow\\Quorvane").c_str(), nullptr);
  ::CreateDirectoryW(DataFolder().c_str(), nullptr);
  const RECT saved{100, 120, 500, 420};
  std::vector<std::unique_ptr<wine::OwnWindow>> windows;
  for (const Case& c : cases) {
    windows.push_back(std::make_unique<wine::OwnWindow>(saved));
    ASSERT_NE(windows.back()->Handle(), nullptr) << c.what;
    ASSERT_TRUE(wine::SameRect(windows.back()->Rect(), saved)) << c.what;
    for (const int show : c.before) ::ShowWindow(windows.back()->Handle(), show);
  }
  ASSERT_TRUE(SavePreSessionLayout());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const HWND hwnd = windows[i]->Handle();
    for (const int show : cases[i].session) ::ShowWindow(hwnd, show);
    if (!::IsIconic(hwnd) && !::IsZoomed(hwnd)) {
      ASSERT_TRUE(::SetWindowPos(hwnd, nullptr, 900, 500, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
    }
  }

  EXPECT_EQ(wine::Run(wine::Quoted(wine::Deliverable(L"ZelmorWarden.exe"))), 0u);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const HWND hwnd = windows[i]->Handle();
    EXPECT_TRUE(testsupport::Eventually([&] { return ::IsIconic(hwnd) != FALSE; }, wine::kGuard));
    ::ShowWindow(hwnd, SW_RESTORE);
    if (cases[i].restoresMaximized) {
      EXPECT_TRUE(::IsZoomed(hwnd));
      ::ShowWindow(hwnd, SW_RESTORE);
    }
    EXPECT_FALSE(::IsIconic(hwnd) || ::IsZoomed(hwnd));
    const RECT r = windows[i]->Rect();
    EXPECT_TRUE(wine::SameRect(r, saved)) << r.left << "," << r.top << " " << r.right << "," << r.bottom;
  }
}

// Wine has neither the brightness classes (nor DDC/CI) nor the settings library: neither restore
// puts its values back, so the log says what failed, never "completed", the state stays for the
// next run, and the exit code is 1.
TEST(ZelmorWarden, ARestoreThatCannotPutTheValuesBackIsReportedAndFailsTheRun) {
  ::CreateDirectoryW((wine::KnownFolder(L"USERPROFILE") + L"\\AppData\\LocalLow\\Quorvane").c_str(), nullptr);
  ::CreateDirectoryW(DataFolder().c_str(), nullptr);
  const std::wstring brightness = DataFolder() + L"\\ScreenBrightnessState.json";
  const std::wstring gestures = DataFolder() + L"\\touchpadGestureSettings.json";
  std::ofstream(std::filesystem::path(brightness), std::ios::binary) << "{\n    \"brightness\": 70\n}";
  std::ofstream(std::filesystem::path(gestures), std::ios::binary)
      << R"({"ThreeFingerSlideEnabled": "SwitchApps", "FourFingerTapEnabled": "ActionCenter"})";

  const DWORD exitCode = wine::Run(wine::Quoted(wine::Deliverable(L"ZelmorWarden.exe")) + L" -cleanClose -noWindowRestore");
  EXPECT_EQ(exitCode, 1u);
  const std::string log = wine::ReadFileText(DataFolder() + L"\\zelmorWarden.log");
  EXPECT_EQ(log.find("Brightness restoration completed"), std::string::npos) << log;
  EXPECT_NE(log.find("[error] Brightness restoration failed: the stored brightness was not put back"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[error] [BrightnessManager] Failed to restore brightness from JSON"), std::string::npos);
  EXPECT_EQ(log.find("Touchpad gesture restoration completed"), std::string::npos);
  EXPECT_NE(log.find("[error] Touchpad gesture restoration failed: gesture settings were not put back"),
            std::string::npos);
  // The settings library fails once for the whole restore, not once per setting.
  const auto first = log.find("[TouchpadGestures] Cannot load SettingsHandlers_nt.dll (error 126)");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("[TouchpadGestures] Cannot load SettingsHandlers_nt.dll", first + 1), std::string::npos);
  // No client: no process 0 is opened.
  EXPECT_EQ(log.find("Failed to open process"), std::string::npos);
  EXPECT_NE(log.find("[info] Restore windows setting completed"), std::string::npos);
  EXPECT_NE(::GetFileAttributesW(brightness.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(::GetFileAttributesW(gestures.c_str()), INVALID_FILE_ATTRIBUTES);
  // A restore that restored nothing keeps the backup as it was.
  EXPECT_EQ(wine::ReadFileText(gestures), R"({"ThreeFingerSlideEnabled": "SwitchApps", "FourFingerTapEnabled": "ActionCenter"})");
  ::DeleteFileW(brightness.c_str());
  ::DeleteFileW(gestures.c_str());
}

// A state file the engine writes on Windows has CR LF line breaks, as a text-mode stream writes
// them, and reads back.
TEST(StateFiles, AreWrittenWithTextModeLineBreaksAndReadBack) {
  ::CreateDirectoryW((wine::KnownFolder(L"USERPROFILE") + L"\\AppData\\LocalLow\\Quorvane").c_str(), nullptr);
  ::CreateDirectoryW(DataFolder().c_str(), nullptr);
  ASSERT_TRUE(paneforge::BrightnessManager::WriteBrightnessState(42));
  const std::wstring path = DataFolder() + L"\\ScreenBrightnessState.json";
  EXPECT_EQ(wine::ReadFileText(path), "{\r\n    \"brightness\": 42\r\n}");
  EXPECT_EQ(paneforge::BrightnessManager::StoredBrightness(), 42u);
  // One written with LF alone reads the same.
  std::ofstream(std::filesystem::path(path), std::ios::binary) << "{\n    \"brightness\": 43\n}";
  EXPECT_EQ(paneforge::BrightnessManager::StoredBrightness(), 43u);
  ::DeleteFileW(path.c_str());
}

}  // namespace
