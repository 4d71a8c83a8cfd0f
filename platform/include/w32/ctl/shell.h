// Control side of the shell's desktop: read back what the system set (wallpapers, position, the
// system-parameter calls with both parameters, broadcasts) and inject failures.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "w32/shell.h"

namespace w32::ctl {

struct Shell {
  struct SpiCall {
    UINT action = 0;
    UINT uiParam = 0;
    std::uintptr_t pvParam = 0;
    UINT winIni = 0;
  };
  struct Broadcast {
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
  };
  // shell.json: {"wallpapers": {path: file}, "position": n, "dragFullWindows": b, "winArranging": b}
  static nlohmann::json state();
  static std::vector<SpiCall> spiCalls();      // this process
  static std::vector<Broadcast> broadcasts();  // this process
  static void clearJournal();
  // The next `count` calls of the IDesktopWallpaper method ("SetWallpaper", "SetPosition") or of
  // "CoCreateInstance" for the wallpaper class answer hr.
  static void fail(const std::string& call, HRESULT hr, int count = 1);
  static void clearFailures();
};

}  // namespace w32::ctl
