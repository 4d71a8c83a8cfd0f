// Machine facts the library reads: monitors, the screen's size, the lid, thread names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvane/perception_support.h"  // MonitorRect, GetBuiltInMonitorRect
#include "w32/cfgmgr.h"
#include "w32/display.h"
#include "w32/setupapi.h"
#include "w32/types.h"

namespace Ombrivance::Utils {

struct MonitorEntry {
  w32::DISPLAY_DEVICEA monitorDevice;
  w32::RECT rect;
};

struct MonitorMapValue {
  std::string adapterName;  // the GDI device name without "\Monitor…"
  w32::RECT rect;
};
using MonitorMap = std::unordered_map<std::string, MonitorMapValue>;

struct ScreenSize {
  float width = 0;   // metres
  float height = 0;  // metres
};

struct RemovableResult {
  bool removable = false;
  bool ok = false;
};

// The manufacturer-and-product code of a device path: "MONITOR\ABC1234\{…}" gives "ABC1234".
std::string GetMonitorHardwareId(const std::string& devicePath);
RemovableResult IsMonitorRemovable(const w32::SP_DEVINFO_DATA& device);
bool GetMonitorDisplayDevice(w32::HMONITOR monitor, w32::DISPLAY_DEVICEA& out);
w32::BOOL MonitorEnumProc(w32::HMONITOR monitor, w32::HDC hdc, w32::LPRECT rect, w32::LPARAM data);
std::string StripMonitorSuffix(const std::string& name);
MonitorMap BuildMonitorMap(const std::vector<MonitorEntry>& entries);
// Physical size from the EDID value of a monitor's device registry key.
std::optional<ScreenSize> GetMonitorSizeFromEDID(w32::HKEY key);
std::optional<ScreenSize> GetScreenDimensions();
std::string GetDllPath();
std::string GetCurrentDirectoryText();
void SendKeyToWindow(const std::string& windowTitle, std::uint8_t key);
bool IsLidOpen(std::uint32_t timeoutMs);
w32::LRESULT LidNotificationWindowProc(w32::HWND hwnd, w32::UINT message, w32::WPARAM wParam, w32::LPARAM lParam);
void SetThreadName(const std::string& name);

}  // namespace Ombrivance::Utils
