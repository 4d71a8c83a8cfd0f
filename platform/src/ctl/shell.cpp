#include "w32/ctl/shell.h"

#include <cstring>

#include "../internal/shell_internal.h"
#include "w32/ctl/registry.h"
#include "w32/ctl/window.h"
#include "w32/display.h"

namespace w32::ctl {

nlohmann::json Shell::state() { return shellsim::ReadState(); }

std::vector<Shell::SpiCall> Shell::spiCalls() {
  std::lock_guard lk(shellsim::J().m);
  return shellsim::J().spi;
}

std::vector<Shell::Broadcast> Shell::broadcasts() {
  std::lock_guard lk(shellsim::J().m);
  return shellsim::J().broadcasts;
}

void Shell::clearJournal() {
  std::lock_guard lk(shellsim::J().m);
  shellsim::J().spi.clear();
  shellsim::J().broadcasts.clear();
}

void Shell::fail(const std::string& call, HRESULT hr, int count) {
  std::lock_guard lk(shellsim::J().m);
  shellsim::J().failures[call] = {hr, count};
}

void Shell::clearFailures() {
  std::lock_guard lk(shellsim::J().m);
  shellsim::J().failures.clear();
}

void Shell::seedDesktopDefaults() {
  Registry::seed("HKCU", R"({"Control Panel\\Desktop": {"WindowArrangementActive": {"REG_SZ": "1"}}})");
}

std::vector<Shell::Taskbar> Shell::seedTaskbars(DWORD explorerPid) {
  if (explorerPid == 0) explorerPid = PseudoProcesses::start(u"C:\\Windows\\explorer.exe");
  struct Mon {
    RECT rect;
    std::string name;
    bool primary;
  };
  std::vector<Mon> mons;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR h, HDC, LPRECT, LPARAM p) -> BOOL {
        MONITORINFOEXA mi{};
        mi.cbSize = sizeof mi;
        if (GetMonitorInfoA(h, &mi))
          reinterpret_cast<std::vector<Mon>*>(p)->push_back(
              {mi.rcMonitor, std::string(mi.szDevice, strnlen(mi.szDevice, sizeof mi.szDevice)),
               (mi.dwFlags & MONITORINFOF_PRIMARY) != 0});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&mons));
  std::vector<Taskbar> out;
  for (const auto& m : mons) {
    SeededWindow w;
    w.className = m.primary ? u"Shell_TrayWnd" : u"Shell_SecondaryTrayWnd";
    w.title = m.primary ? u"" : u"";
    w.rect = RECT{m.rect.left, m.rect.bottom - 48, m.rect.right, m.rect.bottom};
    w.style = WS_POPUP | WS_VISIBLE;
    out.push_back({SeededWindows::seed(explorerPid, w), m.name, m.primary});
  }
  return out;
}

}  // namespace w32::ctl
