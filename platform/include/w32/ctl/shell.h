// Control side of the shell's desktop: read back what the system set (wallpapers, position, the
// system-parameter calls with both parameters, broadcasts) and inject failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/shell.h"
#include "w32/sim/shell_records.h"

namespace w32::ctl {

struct Shell {
  using SpiCall = sim::SpiCall;
  using Broadcast = sim::ShellBroadcast;
  // shell.json: {"wallpapers": {path: file}, "position": n, "dragFullWindows": b, "winArranging": b,
  //              "touchpadSettings": {id: value}} (the last: w32/ctl/touchpad_settings.h)
  static nlohmann::json state();
  static std::vector<SpiCall> spiCalls();      // this process
  static std::vector<Broadcast> broadcasts();  // this process
  static void clearJournal();
  // The next `count` calls of the IDesktopWallpaper method ("SetWallpaper", "SetPosition") or of
  // "CoCreateInstance" for the wallpaper class answer hr.
  static void fail(const std::string& call, HRESULT hr, int count = 1);
  static void clearFailures();

  // What a Windows desktop has before any program runs: HKCU "Control Panel\Desktop" with
  // "WindowArrangementActive" = "1".
  static void seedDesktopDefaults();
  // The shell's taskbars as windows of a pseudo-process "explorer.exe" (started when pid is 0):
  // "Shell_TrayWnd" along the bottom of the primary monitor, "Shell_SecondaryTrayWnd" along the
  // bottom of every other attached monitor, all visible.
  struct Taskbar {
    HWND hwnd = nullptr;
    std::string monitor;  // GDI device name
    bool primary = false;
  };
  static std::vector<Taskbar> seedTaskbars(DWORD explorerPid = 0);
};

}  // namespace w32::ctl
