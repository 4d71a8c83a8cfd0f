#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/com.h"
#include "w32/ctl/display.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/shell.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/registry.h"
#include "w32/shell.h"
#include "w32/sim/proc.h"
#include "w32/strings.h"
#include "w32/window.h"

using namespace w32;
namespace cd = w32::ctl::display;

namespace {

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::Reset();
    cd::SeedLaptop();
    cd::SeedExternalMonitor();
    ctl::Shell::clearJournal();
    ctl::Shell::clearFailures();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override {
    CoUninitialize();
    cd::Reset();
  }
  testsupport::ScopedSimRoot root;
};

// What a call answered, with the thread's last error, in a child process every write of which
// (shell.json and the registry's hives included) fails with EFBIG past `cut` bytes.
struct Answer {
  std::int64_t value = 0;
  DWORD lastError = 0;
};
std::optional<Answer> AnswerWithWritesCutAt(rlim_t cut, const std::function<std::int64_t()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    sim::SelfRecord();  // known to the machine before its writes are cut
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{cut, cut};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    Answer a;
    try {
      SetLastError(ERROR_SUCCESS);
      a.value = call();
      a.lastError = GetLastError();
    } catch (...) {
      ::_exit(2);  // a C++ exception out of the call
    }
    ::_exit(::write(fds[1], &a, sizeof a) == static_cast<ssize_t>(sizeof a) ? 0 : 1);
  }
  ::close(fds[1]);
  Answer a;
  const bool read = child > 0 && ::read(fds[0], &a, sizeof a) == static_cast<ssize_t>(sizeof a);
  ::close(fds[0]);
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read)
    return std::nullopt;
  return a;
}

TEST_F(Shell, WallpaperPerMonitorDevicePath) {
  IDesktopWallpaper* w = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_DesktopWallpaper, nullptr, CLSCTX_ALL, IDesktopWallpaper::kIID,
                             reinterpret_cast<void**>(&w)),
            S_OK);
  UINT count = 0;
  ASSERT_EQ(w->GetMonitorDevicePathCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  LPWSTR second = nullptr;
  ASSERT_EQ(w->GetMonitorDevicePathAt(1, &second), S_OK);
  std::u16string path(second);
  CoTaskMemFree(second);
  EXPECT_NE(path.find(u"DEL41A8"), std::u16string::npos);
  LPWSTR none = nullptr;
  EXPECT_EQ(w->GetMonitorDevicePathAt(2, &none), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(w->SetWallpaper(path.c_str(), u"C:\\black.bmp"), S_OK);
  EXPECT_EQ(w->SetWallpaper(u"\\\\?\\nope", u"C:\\x.bmp"), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  LPWSTR got = nullptr;
  ASSERT_EQ(w->GetWallpaper(path.c_str(), &got), S_OK);
  EXPECT_EQ(std::u16string(got), u"C:\\black.bmp");
  CoTaskMemFree(got);
  EXPECT_EQ(w->SetPosition(DWPOS_FILL), S_OK);
  DESKTOP_WALLPAPER_POSITION pos = DWPOS_CENTER;
  EXPECT_EQ(w->GetPosition(&pos), S_OK);
  EXPECT_EQ(pos, DWPOS_FILL);
  ctl::Shell::fail("SetPosition", E_FAIL);
  EXPECT_EQ(w->SetPosition(DWPOS_FILL), E_FAIL);
  w->Release();
  auto st = ctl::Shell::state();
  EXPECT_EQ(st["wallpapers"][ToUtf8(path)], "C:\\black.bmp");
  EXPECT_EQ(st["wallpapers"].size(), 1u);
}

TEST_F(Shell, SystemParametersRecordBothParameters) {
  EXPECT_TRUE(SystemParametersInfoA(SPI_SETWINARRANGING, 0, nullptr, SPIF_UPDATEINIFILE));
  BOOL on = TRUE;
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETWINARRANGING, 0, &on, 0));
  EXPECT_FALSE(on);
  // Windows reads the flag from pvParam.
  EXPECT_TRUE(SystemParametersInfoA(SPI_SETWINARRANGING, 0, reinterpret_cast<PVOID>(1), SPIF_UPDATEINIFILE));
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETWINARRANGING, 0, &on, 0));
  EXPECT_TRUE(on);
  EXPECT_FALSE(SystemParametersInfoA(0x1234, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  auto calls = ctl::Shell::spiCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].action, SPI_SETWINARRANGING);
  EXPECT_EQ(calls[2].pvParam, 1u);
  EXPECT_EQ(calls[2].winIni, SPIF_UPDATEINIFILE);
  EXPECT_TRUE(SendNotifyMessageA(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETWINARRANGING, 0));
  ASSERT_EQ(ctl::Shell::broadcasts().size(), 1u);
  EXPECT_EQ(ctl::Shell::broadcasts()[0].wParam, SPI_SETWINARRANGING);
}

TEST_F(Shell, TaskbarsSitOnTheirMonitors) {
  auto bars = ctl::Shell::seedTaskbars();
  ASSERT_EQ(bars.size(), 2u);
  int primaries = 0;
  for (const auto& b : bars) {
    char cls[64] = {};
    GetClassNameA(b.hwnd, cls, sizeof cls);
    EXPECT_STREQ(cls, b.primary ? "Shell_TrayWnd" : "Shell_SecondaryTrayWnd");
    primaries += b.primary;
    EXPECT_TRUE(IsWindowVisible(b.hwnd));
    MONITORINFOEXA mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(GetMonitorInfoA(MonitorFromWindow(b.hwnd, MONITOR_DEFAULTTONULL), &mi));
    EXPECT_EQ(std::string(mi.szDevice), b.monitor);
    // They answer the title messages with their empty title, as Windows's taskbars do.
    DWORD_PTR length = 99;
    ASSERT_TRUE(SendMessageTimeoutW(b.hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 100, &length));
    EXPECT_EQ(length, 0u);
    char16_t text[4] = {u'x'};
    ASSERT_TRUE(SendMessageTimeoutW(b.hwnd, WM_GETTEXT, 1, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                    100, &length));
    EXPECT_EQ(text[0], u'\0');
  }
  EXPECT_EQ(primaries, 1);
}

TEST_F(Shell, DesktopDefaultsHaveTheArrangementValue) {
  ctl::Shell::seedDesktopDefaults();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, KEY_READ, &key), ERROR_SUCCESS);
  char buf[8] = {};
  DWORD size = sizeof buf, type = 0;
  EXPECT_EQ(RegQueryValueExA(key, "WindowArrangementActive", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_STREQ(buf, "1");
}

// With SPIF_UPDATEINIFILE the arranging switch lands in the user's profile; without it only the
// running setting changes.
TEST_F(Shell, ArrangingWrittenToTheProfileOnlyWithUpdateIniFile) {
  ctl::Shell::seedDesktopDefaults();
  auto profileValue = [] {
    char16_t buf[8] = {};
    DWORD size = sizeof buf;
    LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"WindowArrangementActive", RRF_RT_REG_SZ,
                             nullptr, buf, &size);
    return s == ERROR_SUCCESS ? std::u16string(buf) : u"?";
  };
  EXPECT_TRUE(SystemParametersInfoA(SPI_SETWINARRANGING, 0, nullptr, 0));
  EXPECT_EQ(profileValue(), u"1");
  EXPECT_TRUE(SystemParametersInfoA(SPI_SETWINARRANGING, 0, nullptr, SPIF_UPDATEINIFILE));
  EXPECT_EQ(profileValue(), u"0");
  EXPECT_TRUE(SystemParametersInfoA(SPI_SETWINARRANGING, 1, reinterpret_cast<PVOID>(1), SPIF_UPDATEINIFILE));
  EXPECT_EQ(profileValue(), u"1");
}

// A set the machine cannot store fails as Windows fails it, FALSE with ERROR_BADDB or that error
// as the wallpaper object's HRESULT, and every process still sees the old value. The arranging
// switch whose profile cannot take it fails with the registry's code and its running value goes
// back, though shell.json took it.
TEST_F(Shell, ASetTheMachineCannotStoreFailsAndTheOldValueStays) {
  ctl::Shell::seedDesktopDefaults();
  // A profile larger than shell.json, so that a cut between the two lets only shell.json through.
  HKEY pad = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Padding", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &pad, nullptr),
      ERROR_SUCCESS);
  const std::u16string text(4096, u'x');
  ASSERT_EQ(RegSetValueExW(pad, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(pad);
  IDesktopWallpaper* w = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_DesktopWallpaper, nullptr, CLSCTX_ALL, IDesktopWallpaper::kIID,
                             reinterpret_cast<void**>(&w)),
            S_OK);
  LPWSTR first = nullptr;
  ASSERT_EQ(w->GetMonitorDevicePathAt(0, &first), S_OK);
  const std::u16string monitor(first);
  CoTaskMemFree(first);
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETDRAGFULLWINDOWS, 1, nullptr, 0));
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETWINARRANGING, 1, reinterpret_cast<PVOID>(1), SPIF_UPDATEINIFILE));
  ASSERT_EQ(w->SetWallpaper(nullptr, u"C:\\old.bmp"), S_OK);
  ASSERT_EQ(w->SetPosition(DWPOS_FILL), S_OK);

  constexpr rlim_t kNothing = 64;      // no settings document fits
  constexpr rlim_t kShellOnly = 2048;  // shell.json fits, the user's hive does not
  namespace fs = std::filesystem;
  ASSERT_LT(fs::file_size(root.path() / "shell.json") + 64, kShellOnly);
  std::uintmax_t hive = 0;
  for (const auto& e : fs::directory_iterator(root.path() / "registry" / "users"))
    if (e.path().extension() == ".json") hive = std::max(hive, e.file_size());
  ASSERT_GT(hive, kShellOnly);

  const std::int64_t kBadDb = HRESULT_FROM_WIN32(ERROR_BADDB);
  struct Case {
    const char* name;
    rlim_t cut;
    std::function<std::int64_t()> call;
    std::int64_t answer;
    std::optional<DWORD> lastError;  // for SystemParametersInfo
    std::uint64_t shellWrites;       // writes of shell.json that went through (the set, its undoing)
  };
  const Case cases[] = {
      {"SystemParametersInfoW, SPI_SETDRAGFULLWINDOWS", kNothing,
       [] { return SystemParametersInfoW(SPI_SETDRAGFULLWINDOWS, 0, nullptr, SPIF_UPDATEINIFILE); }, FALSE, ERROR_BADDB,
       0},
      {"SystemParametersInfoA, SPI_SETDRAGFULLWINDOWS", kNothing,
       [] { return SystemParametersInfoA(SPI_SETDRAGFULLWINDOWS, 0, nullptr, 0); }, FALSE, ERROR_BADDB, 0},
      {"SystemParametersInfoA, SPI_SETWINARRANGING", kNothing,
       [] { return SystemParametersInfoA(SPI_SETWINARRANGING, 0, nullptr, 0); }, FALSE, ERROR_BADDB, 0},
      {"SystemParametersInfoW, SPI_SETWINARRANGING to the profile", kNothing,
       [] { return SystemParametersInfoW(SPI_SETWINARRANGING, 0, nullptr, SPIF_UPDATEINIFILE); }, FALSE, ERROR_BADDB,
       0},
      {"SystemParametersInfoA, SPI_SETWINARRANGING to a profile that cannot take it", kShellOnly,
       [] { return SystemParametersInfoA(SPI_SETWINARRANGING, 0, nullptr, SPIF_UPDATEINIFILE | SPIF_SENDCHANGE); },
       FALSE, ERROR_BADDB, 2},
      {"SetWallpaper on one monitor", kNothing, [&] { return w->SetWallpaper(monitor.c_str(), u"C:\\new.bmp"); },
       kBadDb, std::nullopt, 0},
      {"SetWallpaper on every monitor", kNothing, [&] { return w->SetWallpaper(nullptr, u"C:\\new.bmp"); }, kBadDb,
       std::nullopt, 0},
      {"SetPosition", kNothing, [&] { return w->SetPosition(DWPOS_CENTER); }, kBadDb, std::nullopt, 0},
  };
  auto values = [] {
    auto st = ctl::Shell::state();
    st.erase("generation");
    return st;
  };
  auto generation = [] { return ctl::Shell::state().value("generation", std::uint64_t{0}); };
  auto profile = [] {
    char16_t buf[8] = {};
    DWORD size = sizeof buf;
    LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", u"WindowArrangementActive", RRF_RT_REG_SZ,
                             nullptr, buf, &size);
    return s == ERROR_SUCCESS ? std::u16string(buf) : u"?";
  };
  const auto before = values();
  ASSERT_EQ(before["wallpapers"].size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t gen = generation();
    const auto a = AnswerWithWritesCutAt(c.cut, c.call);
    ASSERT_TRUE(a.has_value()) << "the child threw or was lost";
    EXPECT_EQ(a->value, c.answer);
    if (c.lastError) {
      EXPECT_EQ(a->lastError, *c.lastError);
    }
    EXPECT_EQ(values(), before);
    EXPECT_EQ(generation(), gen + c.shellWrites);
    EXPECT_EQ(profile(), u"1");
  }
  BOOL on = FALSE;
  EXPECT_TRUE(SystemParametersInfoW(SPI_GETWINARRANGING, 0, &on, 0));
  EXPECT_TRUE(on);
  LPWSTR got = nullptr;
  ASSERT_EQ(w->GetWallpaper(monitor.c_str(), &got), S_OK);
  EXPECT_EQ(std::u16string(got), u"C:\\old.bmp");
  CoTaskMemFree(got);
  w->Release();
}

}  // namespace
