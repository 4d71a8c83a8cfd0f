#include "utils/system_utils/system_utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "logger/logger.h"
#include "w32/clock.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/input.h"
#include "w32/module.h"
#include "w32/power.h"
#include "w32/registry.h"
#include "w32/strings.h"
#include "w32/thread.h"
#include "w32/window.h"

using namespace w32;

namespace Ombrivance::Utils {
namespace {

// Releases a device information set on every path.
class DeviceSet {
 public:
  explicit DeviceSet(HDEVINFO set) : set_(set) {}
  ~DeviceSet() {
    if (set_ != INVALID_HDEVINFO) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

HDEVINFO PresentMonitors() {
  return SetupDiGetClassDevsExA(&GUID_DEVCLASS_MONITOR, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr);
}

// Set by the lid window procedure when it ends the wait with a quit message.
thread_local bool tLidQuitPosted = false;

}  // namespace

std::string GetMonitorHardwareId(const std::string& devicePath) {
  const auto first = devicePath.find('\\');
  if (first == std::string::npos) return {};
  const auto second = devicePath.find('\\', first + 1);
  if (second == std::string::npos) return {};
  return devicePath.substr(first + 1, second - first - 1);
}

RemovableResult IsMonitorRemovable(const SP_DEVINFO_DATA& device) {
  ULONG status = 0, problem = 0;
  if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) != CR_SUCCESS) {
    OMB_LOG_CRITICAL("CM_Get_DevNode_Status failed with error code: {}", GetLastError());
    return {false, false};
  }
  ULONG capabilities = 0, length = sizeof capabilities;
  if (CM_Get_DevNode_Registry_PropertyA(device.DevInst, CM_DRP_CAPABILITIES, nullptr, &capabilities, &length, 0) !=
      CR_SUCCESS) {
    OMB_LOG_CRITICAL("CM_Get_DevNode_Registry_Property failed with error code: {}", GetLastError());
    return {false, false};
  }
  return {(capabilities & CM_DEVCAP_REMOVABLE) != 0, true};
}

bool GetMonitorDisplayDevice(HMONITOR monitor, DISPLAY_DEVICEA& out) {
  MONITORINFOEXA info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(monitor, &info)) return false;
  for (DWORD i = 0;; ++i) {
    DISPLAY_DEVICEA adapter{};
    adapter.cb = sizeof adapter;
    if (!EnumDisplayDevicesA(nullptr, i, &adapter, 0)) return false;
    if (std::strcmp(adapter.DeviceName, info.szDevice) != 0) continue;
    DISPLAY_DEVICEA device{};
    device.cb = sizeof device;
    if (EnumDisplayDevicesA(adapter.DeviceName, 0, &device, 0)) {
      out = device;
      return true;
    }
  }
}

BOOL MonitorEnumProc(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* entries = reinterpret_cast<std::vector<MonitorEntry>*>(data);
  DISPLAY_DEVICEA device{};
  if (GetMonitorDisplayDevice(monitor, device)) {
    MONITORINFOEXA info{};
    info.cbSize = sizeof info;
    GetMonitorInfoA(monitor, &info);
    entries->push_back({device, info.rcMonitor});
  }
  return TRUE;
}

std::string StripMonitorSuffix(const std::string& name) {
  const auto at = name.find("\\Monitor");
  return at == std::string::npos ? name : name.substr(0, at);
}

MonitorMap BuildMonitorMap(const std::vector<MonitorEntry>& entries) {
  MonitorMap map;
  for (const auto& entry : entries) {
    map[GetMonitorHardwareId(entry.monitorDevice.DeviceID)] = {StripMonitorSuffix(entry.monitorDevice.DeviceName),
                                                               entry.rect};
  }
  return map;
}

std::optional<MonitorRect> GetBuiltInMonitorRect() {
  DeviceSet set(PresentMonitors());
  if (set.get() == INVALID_HDEVINFO) {
    OMB_LOG_CRITICAL("SetupDiGetClassDevsEx failed with error code: {}", GetLastError());
    return std::nullopt;
  }
  std::vector<MonitorEntry> entries;
  EnumDisplayMonitors(nullptr, nullptr, &MonitorEnumProc, reinterpret_cast<LPARAM>(&entries));
  const MonitorMap map = BuildMonitorMap(entries);
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set.get(), i, &device)) break;
    const RemovableResult removable = IsMonitorRemovable(device);
    if (!removable.ok || removable.removable) continue;
    char id[MAX_DEVICE_ID_LEN] = {};
    if (CM_Get_Device_IDA(device.DevInst, id, sizeof id - 1, 0) != CR_SUCCESS) continue;
    const auto it = map.find(GetMonitorHardwareId(id));
    if (it == map.end()) continue;
    const RECT& r = it->second.rect;
    return MonitorRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  }
  return std::nullopt;
}

std::optional<ScreenSize> GetMonitorSizeFromEDID(HKEY key) {
  // A few thousand values is far beyond any device key; the bound keeps a broken key from
  // spinning forever on per-index errors.
  constexpr DWORD kMaxValues = 4096;
  for (DWORD i = 0; i < kMaxValues; ++i) {
    char name[128];
    BYTE edid[1024];
    DWORD nameLength = sizeof name, size = sizeof edid, type = 0;
    const LSTATUS rc = RegEnumValueA(key, i, name, &nameLength, nullptr, &type, edid, &size);
    if (rc == ERROR_NO_MORE_ITEMS || rc == ERROR_INVALID_HANDLE) break;
    if (rc != ERROR_SUCCESS) continue;
    if (std::strcmp(name, "EDID") != 0) continue;
    if (size < 128) break;  // not a whole base block: no size to read
    const auto widthCmMm = static_cast<std::uint16_t>(edid[21] * 10);
    const auto heightCmMm = static_cast<std::uint16_t>(edid[22] * 10);
    const auto widthMm = static_cast<std::uint16_t>(edid[66] + ((edid[68] >> 4) << 8));
    const auto heightMm = static_cast<std::uint16_t>(edid[67] + ((edid[68] & 0x0F) << 8));
    std::uint16_t w = widthMm, h = heightMm;
    if (std::abs(int(widthMm) - int(widthCmMm)) > 5 || std::abs(int(heightMm) - int(heightCmMm)) > 5) {
      OMB_LOG_WARN(
          "EDID values are not consistent, using cm values, WidthMmFromCm: {}, HeightMmFromCm: {}, WidthMM: {}, "
          "HeightMM: {}",
          widthCmMm, heightCmMm, widthMm, heightMm);
      w = widthCmMm;
      h = heightCmMm;
    }
    return ScreenSize{static_cast<float>(w) * 0.001f, static_cast<float>(h) * 0.001f};
  }
  OMB_LOG_CRITICAL("Could not find EDID in registry");
  return std::nullopt;
}

std::optional<ScreenSize> GetScreenDimensions() {
  DeviceSet set(PresentMonitors());
  if (set.get() == INVALID_HDEVINFO) {
    OMB_LOG_CRITICAL("SetupDiGetClassDevsEx failed with error code: {}", GetLastError());
    return std::nullopt;
  }
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set.get(), i, &device)) break;
    const RemovableResult removable = IsMonitorRemovable(device);
    if (!removable.ok) return std::nullopt;
    if (removable.removable) continue;
    HKEY key = SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HKEY_VALUE || key == nullptr) continue;
    const auto size = GetMonitorSizeFromEDID(key);
    RegCloseKey(key);
    if (size) return size;
  }
  return std::nullopt;
}

std::string GetCurrentDirectoryText() {
  char16_t buffer[260] = {};
  const DWORD n = GetCurrentDirectoryW(260, buffer);
  if (n == 0 || n >= 260) return {};
  return ToUtf8(std::u16string_view(buffer, n));
}

void SendKeyToWindow(const std::string& windowTitle, std::uint8_t key) {
  HWND window = FindWindowA(nullptr, windowTitle.c_str());
  if (window == nullptr) {
    OMB_LOG_ERROR("Window not found!");
    return;
  }
  SetForegroundWindow(window);
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = static_cast<WORD>(key);  // virtual-key codes are unsigned bytes
  input.ki.wScan = 0;
  input.ki.dwFlags = 0;
  SendInput(1, &input, sizeof(INPUT));
  input.ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(1, &input, sizeof(INPUT));
}

LRESULT LidNotificationWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_POWERBROADCAST && wParam == PBT_POWERSETTINGCHANGE && lParam != 0) {
    const auto* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lParam);
    if (setting->PowerSetting == GUID_LIDSWITCH_STATE_CHANGE && setting->DataLength >= 1) {
      PostQuitMessage(setting->Data[0] != 0 ? 1 : 0);
      tLidQuitPosted = true;
    }
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

bool IsLidOpen(std::uint32_t timeoutMs) {
  MSG msg{};
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // gives this thread its message queue

  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &LidNotificationWindowProc;
  wc.hInstance = reinterpret_cast<HINSTANCE>(GetModuleHandleA(nullptr));
  wc.lpszClassName = "QLOClass";
  RegisterClassExA(&wc);  // already registered by an earlier call: fine

  HWND window = CreateWindowExA(0, "QLOClass", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    OMB_LOG_ERROR("Failed to create the lid notification window: {}", GetLastError());
    return false;
  }
  tLidQuitPosted = false;
  HPOWERNOTIFY notify =
      RegisterPowerSettingNotification(reinterpret_cast<HANDLE>(window), &GUID_LIDSWITCH_STATE_CHANGE,
                                       DEVICE_NOTIFY_WINDOW_HANDLE);
  const DWORD start = GetTickCount();
  bool open = false;
  bool answered = false;
  while (timeoutMs > 0 && !answered) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        open = msg.wParam != 0;
        answered = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (answered) break;
    const DWORD elapsed = GetTickCount() - start;  // unsigned: survives the tick-count wrap
    if (elapsed >= timeoutMs) break;
    // No message right now: wait a little on the platform clock, never past the time-out.
    Sleep(std::min<DWORD>(10, timeoutMs - elapsed));
  }
  if (notify != nullptr) UnregisterPowerSettingNotification(notify);
  DestroyWindow(window);
  if (!answered && tLidQuitPosted) {
    // Our own quit message must not reach the caller's message loop.
    MSG quit{};
    PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  }
  tLidQuitPosted = false;
  return answered && open;
}

void SetThreadName(const std::string& name) {
  std::u16string wide;
  HRESULT hr = S_OK;
  try {
    wide = ToUtf16(name);
  } catch (const std::range_error&) {
    hr = E_INVALIDARG;
  }
  if (SUCCEEDED(hr)) hr = SetThreadDescription(GetCurrentThread(), wide.c_str());
  if (FAILED(hr)) OMB_LOG_ERROR("Failed to set thread name: {}", static_cast<std::int32_t>(hr));
}

}  // namespace Ombrivance::Utils
