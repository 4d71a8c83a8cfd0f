// The display configuration layer: stateless functions over the CCD interface and the display
// device interface (the part the cleanup tool calls is in paneforge/displays.h). Reading half (paths, records, look-ups, the wait for a new monitor) and
// changing half (activation, arrangement, refresh rate, resolution, topology).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "paneforge/displays.h"
#include "w32/display.h"

namespace paneforge {

// Halves of the virtual-mode-aware mode index words.
constexpr w32::UINT32 CloneGroupOf(const w32::DISPLAYCONFIG_PATH_INFO& p) { return p.sourceInfo.modeInfoIdx & 0xFFFF; }
constexpr w32::UINT32 SourceModeIndexOf(const w32::DISPLAYCONFIG_PATH_INFO& p) { return p.sourceInfo.modeInfoIdx >> 16; }
constexpr w32::UINT32 DesktopModeIndexOf(const w32::DISPLAYCONFIG_PATH_INFO& p) { return p.targetInfo.modeInfoIdx & 0xFFFF; }
constexpr w32::UINT32 TargetModeIndexOf(const w32::DISPLAYCONFIG_PATH_INFO& p) { return p.targetInfo.modeInfoIdx >> 16; }

// A device-info packet of type P with its header filled for one source or target.
template <class P>
P DeviceInfoPacket(w32::DISPLAYCONFIG_DEVICE_INFO_TYPE type, const w32::LUID& adapter, w32::UINT32 id) {
  P p{};
  p.header.type = type;
  p.header.size = sizeof p;
  p.header.adapterId = adapter;
  p.header.id = id;
  return p;
}

struct PathsAndModes {
  std::vector<w32::DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<w32::DISPLAYCONFIG_MODE_INFO> modes;
};

struct CurrentDisplayInfo {
  w32::DEVMODEA devMode{};
  w32::DISPLAY_DEVICEA displayDevice{};
  struct {
    std::int32_t x = 0;
    std::int32_t y = 0;
  } originalPosition;
  bool isPrimary = false;
};

struct MonitorSettings {
  w32::DEVMODEA devMode{};
  bool isActive = false;
};

// Which adapter and source ActivateDisplay activated.
struct PathIdentifier {
  w32::LUID adapterId{};
  w32::UINT32 sourceId = 0;
};

// --- reading ------------------------------------------------------------------------------------

std::optional<PathsAndModes> GetPathsAndModes(w32::UINT32 flags);
// The record and whether it is named (an unnamed record is all zero and not usable).
std::optional<std::pair<DisplayConfigInfo, bool>> GetDisplayConfigInfoByPath(const w32::DISPLAYCONFIG_PATH_INFO& path);
std::optional<std::vector<DisplayConfigInfo>> FindDisplayConfigInfosByFriendlyName(const std::u16string& friendlyName);
std::optional<DisplayConfigInfo> GetDisplayConfigInfoByDisplayDevice(const w32::DISPLAY_DEVICEA& device,
                                                                     const std::u16string& friendlyName);
std::optional<DisplayConfigInfo> WaitForDisplayConfigInfoByDisplayDevice(const w32::DISPLAY_DEVICEA& device,
                                                                         const std::u16string& friendlyName,
                                                                         int timeoutMs, w32::UINT32 flags);
bool FindDisplayConfigInfoByGDIPath(const std::vector<DisplayConfigInfo>& infos, const std::string& gdiName,
                                    DisplayConfigInfo& found);
std::optional<w32::DISPLAYCONFIG_PATH_INFO> __GetDisplayFromActivePaths(const std::string& gdiName,
                                                                        const std::vector<w32::DISPLAYCONFIG_PATH_INFO>& paths);
std::optional<w32::DISPLAYCONFIG_PATH_INFO> GetDisplayFromActivePaths(const std::string& gdiName);
bool GetDisplayModesByGdiName(const std::string& gdiName, w32::DISPLAYCONFIG_PATH_INFO& path,
                              w32::DISPLAYCONFIG_MODE_INFO& sourceMode, w32::DISPLAYCONFIG_MODE_INFO& targetMode);
std::optional<w32::DISPLAY_DEVICEA> GetDisplayDeviceByName(const std::string& adapterDescription);
std::optional<std::vector<w32::DISPLAY_DEVICEA>> GetDisplayDeviceByDeviceID(const std::string& monitorId);
std::optional<MonitorSettings> GetCurrentMonitorSettings(const std::string& gdiName);
std::vector<CurrentDisplayInfo> GetCurrentDisplaysInfo();
float GetMonitorScalingRatio(w32::HMONITOR monitor);

std::u16string DisplayConfigInfoToString(const DisplayConfigInfo& info);
void to_json(nlohmann::json& j, const DisplayConfigInfo& info);
nlohmann::json DisplayConfigInfosToJson(const std::vector<DisplayConfigInfo>& infos);
nlohmann::json PathsAndModesToJson(const std::vector<w32::DISPLAYCONFIG_PATH_INFO>& paths,
                                   const std::vector<w32::DISPLAYCONFIG_MODE_INFO>& modes);
std::optional<nlohmann::json> GetActivePathsAndModesJson();
// One-line dump for the logs; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string JsonLine(const nlohmann::json& j);

// --- changing -----------------------------------------------------------------------------------

bool ActivateDisplay(const DisplayConfigInfo& info, PathIdentifier* pIdentifier, int frequency);
bool DeactivateDisplay(const DisplayConfigInfo& info);
bool ToggleDeviceActivation(const std::u16string& friendlyName, const w32::DISPLAY_DEVICEA& device, bool activate,
                            PathIdentifier* pIdentifier, int frequency);
bool ApplyDisplayArrangement(const std::vector<DisplayConfigInfo>& infos);
bool SetDisplayFrequency(const std::string& gdiName, int hz);
std::optional<bool> SetDisplayResolution(const std::string& gdiName, int width, int height, int frequency);
std::optional<w32::DEVMODEA> FindDevMode(const std::string& gdiName, int width, int height, int frequency);
bool SetRefreshRate(const char* gdiName, int hz);
// The topology id ExtendDisplays ends with; 4 (extend) is success.
int ExtendDisplays(bool force);
// The current database topology id, or -1.
int GetCurrentTopology();
std::string DisplayConfigErrorText(w32::LONG code);

}  // namespace paneforge
