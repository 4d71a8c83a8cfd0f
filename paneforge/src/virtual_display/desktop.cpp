// The desktop around the virtual monitor: taskbars, wallpaper, snapping, DPI scale, window
// containment and the installed driver's version.
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "virelith/support/log.h"

#include "common/semver.h"
#include "displays/displays.h"
#include "displays/topology.h"
#include "virelith/support/files.h"
#include "virtual_display/virelith_display.h"
#include "w32/com.h"
#include "w32/display.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/registry.h"
#include "w32/shell.h"
#include "w32/strings.h"
#include "w32/sync.h"
#include "w32/window.h"

using namespace w32;

namespace paneforge {

namespace {

constexpr auto kHiderPause = std::chrono::milliseconds(500);

bool IsTaskbarWindow(HWND hwnd) {
  char cls[256] = {};
  int n = GetClassNameA(hwnd, cls, sizeof cls);
  if (n <= 0) return false;
  std::string_view name(cls, static_cast<std::size_t>(n));
  return name == "Shell_TrayWnd" || name == "Shell_SecondaryTrayWnd";
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string HandleText(HWND h) { return fmt::format("{}", static_cast<const void*>(h)); }

// The 58-byte black 1 x 1 bitmap.
std::vector<std::uint8_t> BlackBitmap() {
  std::vector<std::uint8_t> b(58, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, 58);
  put32(10, 54);
  put32(14, 40);
  put32(18, 1);
  put32(22, 1);
  put16(26, 1);
  put16(28, 32);
  put32(34, 4);
  b[57] = 255;
  return b;
}

}  // namespace

void VirelithDisplay::ShowTaskbar(bool show) {
  if (show) {
    ClearTaskbarHider();
    RestoreTaskbars();
    return;
  }
  StoppableThread hider([this](const StopToken& stop) {
    try {
      HideTaskbarsLoop(stop);
    } catch (const std::exception& e) {
      vlog::error("[VirelithDisplay::HideTaskbarsLoop] failed: {}", e.what());
    } catch (...) {
      vlog::error("[VirelithDisplay::HideTaskbarsLoop] failed");
    }
  });
  StoppableThread old;
  {
    std::lock_guard lk(slotMutex_);
    old = std::move(taskbarHider_);
    taskbarHider_ = std::move(hider);
  }
  old.Clear();
}

void VirelithDisplay::HideTaskbarsLoop(const StopToken& stop) {
  while (!stop.StopRequested()) {
    FindTaskbars();
    HWND vd, glasses;
    {
      std::lock_guard lk(mutex_);
      vd = vdTaskbar_;
      glasses = glassesTaskbar_;
      if (vd) hiddenTaskbars_.insert(vd);
      if (glasses) hiddenTaskbars_.insert(glasses);
    }
    if (vd && IsWindowVisible(vd)) {
      vlog::info("Hiding taskbar on VD. hwnd: {}", HandleText(vd));
      ShowWindow(vd, SW_HIDE);
    }
    if (glasses && IsWindowVisible(glasses)) {
      vlog::info("Hiding taskbar on glasses. hwnd: {}", HandleText(glasses));
      ShowWindow(glasses, SW_HIDE);
    }
    if (!stop.SleepFor(kHiderPause)) break;
  }
}

void VirelithDisplay::FindTaskbars() {
  const std::string vdName = GdiName();
  // Both handles change together once the scan is done, so readers never see
  // a taskbar vanish while the hider is only looking again.
  std::string glassesName;
  auto glasses = FindVidorMonitor();
  if (!glasses.gdiDeviceName.empty()) glassesName = glasses.gdiDeviceName;

  HWND vdFound = nullptr, glassesFound = nullptr;
  for (HWND h : TopLevelWindows()) {
    if (!IsTaskbarWindow(h)) continue;
    HMONITOR mon = MonitorFromWindow(h, MONITOR_DEFAULTTONULL);
    if (!mon) continue;
    MONITORINFOEXA mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoA(mon, &mi)) continue;
    std::string dev(mi.szDevice, strnlen(mi.szDevice, sizeof mi.szDevice));
    if (!vdFound && dev == vdName) {
      vdFound = h;
    } else if (!glassesName.empty() && !glassesFound && dev == glassesName) {
      glassesFound = h;
    }
    if (vdFound && (glassesName.empty() || glassesFound)) break;
  }
  std::lock_guard lk(mutex_);
  vdTaskbar_ = vdFound;
  glassesTaskbar_ = glassesFound;
}

void VirelithDisplay::SnapshotInitiallyVisibleTaskbars() {
  std::vector<HWND> visible;
  for (HWND h : TopLevelWindows())
    if (IsTaskbarWindow(h) && IsWindowVisible(h)) visible.push_back(h);
  vlog::info("[SnapshotInitiallyVisibleTaskbars] Captured {} visible taskbar window(s)", visible.size());
  for (HWND h : visible) vlog::info("  pre-virelith visible taskbar hwnd: {}", HandleText(h));
  std::lock_guard lk(mutex_);
  initiallyVisibleTaskbars_ = std::move(visible);
}

void VirelithDisplay::RestoreTaskbars() {
  std::vector<HWND> handles;
  {
    std::lock_guard lk(mutex_);
    std::set<HWND> seen;
    for (HWND h : hiddenTaskbars_)
      if (seen.insert(h).second) handles.push_back(h);
    for (HWND h : initiallyVisibleTaskbars_)
      if (seen.insert(h).second) handles.push_back(h);
  }
  if (handles.empty()) {
    FindTaskbars();
    std::lock_guard lk(mutex_);
    if (vdTaskbar_) handles.push_back(vdTaskbar_);
    if (glassesTaskbar_ && glassesTaskbar_ != vdTaskbar_) handles.push_back(glassesTaskbar_);
  }
  for (HWND h : handles) {
    if (IsWindow(h)) {
      vlog::info("Restoring taskbar visibility. hwnd: {}", HandleText(h));
      ShowWindow(h, SW_SHOW);
    } else {
      vlog::info("Taskbar hwnd {} no longer exists, skipping restore", HandleText(h));
    }
  }
  if (handles.empty()) vlog::warn("No taskbars to restore");
  std::lock_guard lk(mutex_);
  hiddenTaskbars_.clear();
  initiallyVisibleTaskbars_.clear();
  vdTaskbar_ = nullptr;
  glassesTaskbar_ = nullptr;
}

bool VirelithDisplay::SetWallPaperToBlack() {
  vlog::info("SetWallPaperToBlack");
  const std::u16string path = JoinPath(GetDataFolder(), u"wallpaper.bmp");
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE || !f) {
      vlog::error("Failed to create black image for monitor");
      return false;
    }
    auto bytes = BlackBitmap();
    DWORD put = 0;
    BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(f);
    if (!ok || put != bytes.size()) {
      // A half-written file would never be rewritten: drop it.
      DeleteFileW(path.c_str());
      vlog::error("Failed to create black image for monitor");
      return false;
    }
  }
  IDesktopWallpaper* wallpaper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_DesktopWallpaper, nullptr, CLSCTX_ALL, IDesktopWallpaper::kIID,
                                reinterpret_cast<void**>(&wallpaper));
  if (FAILED(hr) || !wallpaper) {
    vlog::error("Create Instance Wallpaper failed");
    return false;
  }
  struct Releaser {
    IDesktopWallpaper* p;
    ~Releaser() { p->Release(); }
  } releaser{wallpaper};
  if (FAILED(wallpaper->SetPosition(DWPOS_FILL))) {
    vlog::error("SetPosition failed");
    return false;
  }
  const DISPLAY_DEVICEA device = DisplayDevice();
  auto info = GetDisplayConfigInfoByDisplayDevice(device, std::u16string(kVirtualDisplayFriendlyName));
  if (!info) {
    vlog::error("Failed to get display config info");
    return false;
  }
  vlog::info("Setting wallpaper to black on monitor {} string: {}",
               std::string(device.DeviceID, strnlen(device.DeviceID, sizeof device.DeviceID)),
               std::string(device.DeviceString, strnlen(device.DeviceString, sizeof device.DeviceString)));
  const std::u16string monitorPath = info->MonitorDevicePath();
  hr = wallpaper->SetWallpaper(monitorPath.c_str(), path.c_str());
  if (FAILED(hr)) {
    vlog::error("SetWallpaper failed {}", hr);
    return false;
  }
  vlog::info("Wallpaper set successfully, {}",
               std::string(device.DeviceName, strnlen(device.DeviceName, sizeof device.DeviceName)));
  return true;
}

bool VirelithDisplay::SnapWindows(bool enable) {
  vlog::info("SnapWindows: {}", enable);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Desktop", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    vlog::error("SnapWindows: failed to open registry key.");
    return false;
  }
  const char* value = enable ? "1" : "0";
  if (RegSetValueExA(key, "WindowArrangementActive", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), 2) !=
      ERROR_SUCCESS) {
    vlog::error("SnapWindows: failed to set registry value.");
    RegCloseKey(key);
    return false;
  }
  RegCloseKey(key);
  // A setting the system does not take is logged; the other still goes out.
  bool ok = true;
  if (!SystemParametersInfoA(SPI_SETDRAGFULLWINDOWS, 1, nullptr, SPIF_UPDATEINIFILE)) {
    vlog::error("SnapWindows: failed to set drag full windows, error {}.", GetLastError());
    ok = false;
  }
  SendNotifyMessageA(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETDRAGFULLWINDOWS, 0);
  // Windows reads the arranging flag from pvParam; pass it in both.
  if (!SystemParametersInfoA(SPI_SETWINARRANGING, enable ? 1 : 0,
                             reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(enable ? 1 : 0)), SPIF_UPDATEINIFILE)) {
    vlog::error("SnapWindows: failed to set window arranging, error {}.", GetLastError());
    ok = false;
  }
  SendNotifyMessageA(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETWINARRANGING, 0);
  vlog::info("SnapWindows: out");
  return ok;
}

bool SnapWindows(bool enable) { return VirelithDisplay::SnapWindows(enable); }

std::int32_t VirelithDisplay::ReadWindowsScalingSetting() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Quorvane\\Virelith", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    vlog::info("failed to read Quorvane\\Virelith key form registry");
    return 150;
  }
  DWORD value = 0;
  DWORD size = sizeof value;
  LSTATUS s = RegGetValueW(key, nullptr, u"WindowsScaling", RRF_RT_REG_DWORD, nullptr, &value, &size);
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) {
    vlog::info("fail to read WindowsScale value from the registry");
    return 150;
  }
  return static_cast<std::int32_t>(value);
}

std::uint32_t VirelithDisplay::GetScale() {
  auto path = GetDisplayFromActivePaths(GdiName());
  if (!path) {
    vlog::error("couldn't find the virtual display! returning 0");
    return 0;
  }
  auto info = GetDPIScalingInfo(path->sourceInfo.adapterId, path->sourceInfo.id);
  if (!info.valid) {
    vlog::error("couldn't get the scaling info of the VD! returning 0");
    return 0;
  }
  return static_cast<std::uint32_t>(info.current);
}

bool VirelithDisplay::SetScale(std::int32_t percent) {
  if (percent == 0) {
    percent = ReadWindowsScalingSetting();
    vlog::info("[VirelithDisplay::SetScale] scale==0 sentinel, using persisted setting {}%", percent);
  }
  auto path = GetDisplayFromActivePaths(GdiName());
  if (!path) {
    vlog::info("Couldn't find the virtual display! returning false");
    return false;
  }
  vlog::info("Setting the scale to {}%", percent);
  return SetDPIScaling(path->sourceInfo.adapterId, path->sourceInfo.id, static_cast<UINT32>(percent));
}

bool VirelithDisplay::IsWindowFullyInDisplay(std::int32_t windowId, HWND hwnd) {
  if (IsIconic(hwnd)) {
    vlog::info("[WIN:{}][VirelithDisplay::IsWindowFullyInDisplay] Window is iconic (minimized).", windowId);
    return true;
  }
  RECT w{};
  GetWindowRect(hwnd, &w);
  RECT m = MonitorRect();
  return w.left >= m.left && w.top >= m.top && w.right <= m.right && w.bottom <= m.bottom;
}

std::string VirelithDisplay::GetDisplayDriverVersion() {
  for (int i = 0; i <= 9; ++i) {
    std::string sub =
        fmt::format("System\\CurrentControlSet\\Control\\Class\\{{4d36e968-e325-11ce-bfc1-08002be10318}}\\{:04d}", i);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    char buf[1024] = {};
    DWORD size = sizeof buf - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, "DriverDesc", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
        std::string(buf, strnlen(buf, sizeof buf)) == "Virelith Virtual Display") {
      std::memset(buf, 0, sizeof buf);
      size = sizeof buf - 1;
      std::string version;
      if (RegQueryValueExA(key, "DriverVersion", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
          ERROR_SUCCESS)
        version.assign(buf, strnlen(buf, sizeof buf));
      RegCloseKey(key);
      return version;
    }
    RegCloseKey(key);
  }
  return {};
}

bool VirelithDisplay::CheckDisplayDriverVersion(const std::string& minimum) {
  if (minimum.empty()) {
    vlog::error("Minimum display driver version not set");
    return true;
  }
  std::string installed = GetDisplayDriverVersion();
  vlog::info("Virelith Virtual Display Driver Version: {}", installed);
  if (installed.empty()) {
    vlog::error("Failed to get display driver version");
    return true;
  }
  std::size_t dot = std::string::npos;
  for (int n = 0, at = 0; n < 3; ++n) {
    auto p = installed.find('.', static_cast<std::size_t>(at));
    if (p == std::string::npos) {
      dot = std::string::npos;
      break;
    }
    dot = p;
    at = static_cast<int>(p) + 1;
  }
  std::string trimmed = dot == std::string::npos ? installed : installed.substr(0, dot);
  ::semver::version want, have;
  try {
    want = ::semver::parse(minimum);
    have = ::semver::parse(trimmed);
  } catch (...) {
    vlog::error("Could not parse driver version {}. Expected: {}", trimmed, minimum);
    return false;
  }
  if (::semver::compare(have, want) < 0) {
    vlog::error("Minimum display driver version not met. Installed: {}. Expected: {}", trimmed, minimum);
    return false;
  }
  return true;
}

}  // namespace paneforge
