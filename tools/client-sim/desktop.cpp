#include "desktop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "w32/ctl/display.h"
#include "w32/ctl/msgbox.h"
#include "w32/ctl/window.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/registry.h"
#include "w32/sim/proc.h"
#include "w32/strings.h"
#include "w32/window.h"

namespace clientsim {

namespace fs = std::filesystem;

namespace {

std::string Narrow(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

void SeedDesktop(const Scenario& s) {
  namespace d = w32::ctl::display;
  d::Reset();
  w32::UINT32 nextTarget = 0x1100;
  for (const auto& m : s.monitors) {
    d::Mode mode{m.width, m.height, m.hz};
    if (m.kind == "laptop")
      d::SeedLaptop(mode, m.scalePercent, nextTarget++);
    else if (m.kind == "glasses")
      d::SeedGlasses(m.pnpId.empty() ? "MRG4100" : m.pnpId, m.active, mode, nextTarget++);
    else
      d::SeedExternalMonitor(m.name.empty() ? "DELL U2720Q" : m.name, m.pnpId.empty() ? "DEL41A8" : m.pnpId, mode,
                             m.active, nextTarget++);
    std::printf("[desktop] monitor %s %ux%u@%u\n", m.kind.c_str(), m.width, m.height, m.hz);
  }
  // The user's cursor settings, as every Windows profile has them.
  w32::HKEY cursors = nullptr;
  if (w32::RegCreateKeyExW(w32::HKEY_CURRENT_USER, u"Control Panel\\Cursors", 0, nullptr, 0, w32::KEY_SET_VALUE,
                           nullptr, &cursors, nullptr) == w32::ERROR_SUCCESS) {
    w32::DWORD size = 32;
    w32::RegSetValueExW(cursors, u"CursorBaseSize", 0, w32::REG_DWORD, reinterpret_cast<const w32::BYTE*>(&size),
                        sizeof size);
    w32::RegCloseKey(cursors);
  }
  // The scenario's windows belong to other programs: one pseudo-process per program.
  std::map<std::string, w32::DWORD> programs;
  for (const auto& w : s.windows) {
    if (w.capture) continue;  // this process's own windows
    auto& pid = programs[w.process];
    if (!pid) pid = w32::ctl::PseudoProcesses::start(u"C:\\Program Files\\Apps\\" + w32::sim::Widen(w.process));
    w32::ctl::SeededWindow seeded;
    seeded.className = w32::sim::Widen(w.className);
    seeded.title = w32::sim::Widen(w.title);
    seeded.rect = w32::RECT{w.left, w.top, w.right, w.bottom};
    w32::HWND h = w32::ctl::SeededWindows::seed(pid, seeded);
    std::printf("[desktop] window \"%s\" (%s, %s) [%d,%d]x[%d,%d] seeded hwnd=%p pid=%u\n", w.title.c_str(),
                w.className.c_str(), w.process.c_str(), w.left, w.top, w.right, w.bottom, static_cast<void*>(h),
                static_cast<unsigned>(pid));
  }
}

void PrintMessageBoxes() {
  auto boxes = w32::ctl::MessageBoxes::journal();
  for (const auto& b : boxes) {
    std::string text = w32::ToUtf8(b.text);
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\\r\\n");
    std::printf("[message box] caption=\"%s\" flags=0x%x owner=%p answer=%d\n  text=\"%s\"\n",
                w32::ToUtf8(b.caption).c_str(), b.flags, static_cast<void*>(b.owner), b.answer, text.c_str());
  }
  std::printf("[client-sim] %zu message box(es)\n", boxes.size());
}

void PrintPluginLog() {
  const char* root = std::getenv("W32SIM_ROOT");
  if (!root) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() != "rur.log") continue;
    std::ifstream in(it->path());
    std::string line;
    int lines = 0;
    // The same warning comes every pass of a periodic thread: each text once, with its count.
    std::vector<std::pair<std::string, int>> seen;
    std::map<std::string, std::size_t> index;
    std::printf("[plug-in log] %s\n", it->path().string().c_str());
    while (std::getline(in, line)) {
      ++lines;
      if (line.find("[error]") == std::string::npos && line.find("[warning]") == std::string::npos) continue;
      std::string text = line;
      if (text.rfind('[', 0) == 0)
        if (auto close = text.find("] "); close != std::string::npos) text = text.substr(close + 2);
      auto [at, added] = index.emplace(text, seen.size());
      if (added) seen.emplace_back(text, 0);
      ++seen[at->second].second;
    }
    for (std::size_t i = 0; i < seen.size() && i < 40; ++i) {
      if (seen[i].second > 1) std::printf("  %s  (x%d)\n", seen[i].first.c_str(), seen[i].second);
      else std::printf("  %s\n", seen[i].first.c_str());
    }
    if (seen.size() > 40) std::printf("  … and %zu other warnings or errors\n", seen.size() - 40);
    std::printf("[plug-in log] %d lines, warnings and errors shown above\n", lines);
  }
}

void PrintVirtualMonitor(const char* when) {
  for (w32::DWORD i = 0;; ++i) {
    w32::DISPLAY_DEVICEA dev{};
    dev.cb = sizeof dev;
    if (!w32::EnumDisplayDevicesA(nullptr, i, &dev, 0)) break;
    if (Narrow(dev.DeviceString, sizeof dev.DeviceString) != "Virelith Virtual Display" ||
        !(dev.StateFlags & w32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
      continue;
    std::string gdi = Narrow(dev.DeviceName, sizeof dev.DeviceName);
    w32::DISPLAY_DEVICEA mon{};
    mon.cb = sizeof mon;
    std::string monName = w32::EnumDisplayDevicesA(gdi.c_str(), 0, &mon, 0)
                              ? Narrow(mon.DeviceString, sizeof mon.DeviceString)
                              : std::string("?");
    w32::DEVMODEA mode{};
    mode.dmSize = sizeof mode;
    bool haveMode = w32::EnumDisplaySettingsA(gdi.c_str(), w32::ENUM_CURRENT_SETTINGS, &mode);
    struct Found {
      std::string gdi;
      w32::RECT rect{};
      unsigned dpi = 0;
      bool ok = false;
    } found{gdi};
    w32::EnumDisplayMonitors(
        nullptr, nullptr,
        [](w32::HMONITOR h, w32::HDC, w32::LPRECT, w32::LPARAM p) -> w32::BOOL {
          auto* f = reinterpret_cast<Found*>(p);
          w32::MONITORINFOEXA mi{};
          mi.cbSize = sizeof mi;
          if (w32::GetMonitorInfoA(h, &mi) && Narrow(mi.szDevice, sizeof mi.szDevice) == f->gdi) {
            f->rect = mi.rcMonitor;
            w32::UINT x = 0, y = 0;
            if (w32::SUCCEEDED(w32::GetDpiForMonitor(h, w32::MDT_EFFECTIVE_DPI, &x, &y))) f->dpi = x;
            f->ok = true;
          }
          return w32::TRUE;
        },
        reinterpret_cast<w32::LPARAM>(&found));
    std::printf("[virtual monitor] %s: %s \"%s\" rect [%d,%d]x[%d,%d] mode %ux%u@%u scale %u%%\n", when, gdi.c_str(),
                monName.c_str(), found.rect.left, found.rect.top, found.rect.right, found.rect.bottom,
                haveMode ? mode.dmPelsWidth : 0u, haveMode ? mode.dmPelsHeight : 0u,
                haveMode ? mode.dmDisplayFrequency : 0u, found.dpi * 100 / 96);
    return;
  }
  std::printf("[virtual monitor] %s: none on the desktop\n", when);
}

std::string VirtualMonitorGdiName() {
  for (w32::DWORD i = 0;; ++i) {
    w32::DISPLAY_DEVICEA dev{};
    dev.cb = sizeof dev;
    if (!w32::EnumDisplayDevicesA(nullptr, i, &dev, 0)) return {};
    if (Narrow(dev.DeviceString, sizeof dev.DeviceString) == "Virelith Virtual Display" &&
        (dev.StateFlags & w32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP))
      return Narrow(dev.DeviceName, sizeof dev.DeviceName);
  }
}

void PrintTaskbars(const char* when, const std::vector<w32::ctl::Shell::Taskbar>& bars) {
  for (const auto& b : bars)
    std::printf("[taskbar] %s: %s on %s %s\n", when, b.primary ? "Shell_TrayWnd" : "Shell_SecondaryTrayWnd",
                b.monitor.c_str(), w32::IsWindowVisible(b.hwnd) ? "visible" : "hidden");
}

}  // namespace clientsim
