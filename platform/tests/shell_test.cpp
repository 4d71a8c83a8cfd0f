#include <string>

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

}  // namespace
