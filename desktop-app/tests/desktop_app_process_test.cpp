// VirelithDesktopApp as its own process: found, moved, retitled and closed from this one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/sim_root.h"
#include "w32/ctl/display.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/process.h"
#include "w32/sync.h"
#include "w32/window.h"

namespace {

using namespace w32;
namespace cd = w32::ctl::display;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& ok, std::chrono::seconds guard = std::chrono::seconds(20)) {
  for (auto until = Clock::now() + guard; Clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (ok()) return true;
  return ok();
}

std::u16string Title(HWND h) {
  char16_t buf[256] = {};
  GetWindowTextW(h, buf, 256);
  return buf;
}

TEST(DesktopAppProcess, FoundMovedRetitledAndClosedFromAnotherProcess) {
  testsupport::ScopedSimRoot root;
  cd::SeedExternalMonitor("Left", "DEL41A8", {1920, 1080, 60}, true, 0x1101);
  cd::MonitorSpec right;
  right.adapter = cd::kGpuLuid;
  right.targetId = 0x1102;
  right.edid = cd::MakeEdid("DEL41A9", "Right", 60, 34);
  right.modes = {{2560, 1440, 60}};
  right.active = true;
  right.dpiRecommendedPercent = 150;
  cd::AddMonitor(right);
  const std::string first = cd::GdiNameOf(cd::kGpuLuid, 0x1101);
  ASSERT_EQ(cd::PositionOf(cd::kGpuLuid, 0x1101)->x, 0);
  fs::path folder = root.path() / "fs" / "c" / "Program Files" / "Virelith";
  fs::create_directories(folder);
  fs::create_symlink(DESKTOP_APP_EXE, folder / "VirelithDesktopApp.exe");

  std::u16string cmd = u"\"C:\\Program Files\\Virelith\\VirelithDesktopApp.exe\" " + std::u16string(first.begin(), first.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(u"C:\\Program Files\\Virelith\\VirelithDesktopApp.exe", cmd.data(), nullptr, nullptr, FALSE,
                             0, nullptr, nullptr, &si, &pi));
  HWND h = nullptr;
  ASSERT_TRUE(Eventually([&] { return (h = FindWindowW(u"Virelith.DesktopApp", nullptr)) != nullptr; }));
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  EXPECT_EQ(pid, pi.dwProcessId);
  // Shown on the named monitor: deferred, with the requested name, sized by the first monitor's
  // capture at 96 DPI.
  const std::u16string deferred = u"Virelith Desktop App - " + std::u16string(first.begin(), first.end());
  EXPECT_TRUE(Eventually([&] {
    return GetPropW(h, u"DesktopAppSpecialPosition") == reinterpret_cast<HANDLE>(1) &&
           (GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) && Title(h) == deferred;
  })) << std::string(Title(h).begin(), Title(h).end());
  RECT r{};
  GetWindowRect(h, &r);
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  EXPECT_EQ(r.right - r.left, 1200 + frame.right - frame.left);

  // Moved onto the other monitor (150 %) by this process: the app hears of it and starts
  // capturing, which sizes its client area to 1200 pixels at 144 DPI.
  ASSERT_TRUE(SetWindowPos(h, nullptr, 2200, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_TRUE(Eventually([&] {
    GetWindowRect(h, &r);
    return r.right - r.left == 1800 + frame.right - frame.left;
  })) << r.right - r.left;

  ASSERT_TRUE(SetWindowTextW(h, u"Renamed from outside"));
  EXPECT_TRUE(Eventually([&] { return Title(h) == u"Renamed from outside"; }));

  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 1234;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace
